// UpdateState, the payload of "update_state" that drives the page's update
// overlay, and its exact JSON: "status" first, then the variant's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"

namespace qvl {

inline constexpr const char* kUpdateStateEvent = "update_state";

// Bytes of the package received so far, and the size its reply announced
// (none when Content-Length is missing or not an unsigned decimal number).
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

struct UpdateChecking {};
struct UpdateAvailable {
  std::string version;
};
struct UpdateDownloading {
  UpdateProgress progress;
};
struct UpdateReady {};
struct UpdateError {
  std::string message;
};
struct UpdateNone {};  // "NoUpdate"

using UpdateState =
    std::variant<UpdateChecking, UpdateAvailable, UpdateDownloading, UpdateReady, UpdateError, UpdateNone>;

Json to_json(const UpdateProgress& progress);
Json to_json(const UpdateState& state);

}  // namespace qvl
