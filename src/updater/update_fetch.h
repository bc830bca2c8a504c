// One GET of the updater (the release JSON, or a package) over libcurl, on the
// calling thread: its own Accept and user agent, connect and stall time-outs
// instead of a total one, and a body held in memory up to a limit. A reply
// that is not a success gives its status without its body being read.
// Redirects are followed here rather than by libcurl, so that every address
// on the way is judged as the first one is before anything is sent to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace qvl {

struct FetchRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
};

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // Not a byte for this long, from the start on, ends the request.
  std::chrono::seconds stall_timeout{30};
  std::uint64_t max_body_bytes = 0;
  // Plain http to a loopback host, at every hop (check_fetch_address).
  bool allow_loopback_http = false;
};

struct FetchReply {
  long status = 0;
  // Content-Length of the final reply; none when it is missing or not an
  // unsigned decimal number.
  std::optional<std::uint64_t> announced_length;
  std::string body;  // read only for a success status (200 to 299)
};

// Called for every piece of a success reply's body as it arrives, before the
// piece is kept.
using PieceObserver = std::function<void(std::size_t piece_length, std::optional<std::uint64_t> announced_length)>;

// Refuses, before keeping it, a body longer than its announced length or
// than `limits.max_body_bytes`; an announced length above the limit is
// refused before the body; and an address, the first or one a redirect
// leads to, that check_fetch_address refuses. Errors are texts the user can
// act on.
Result<FetchReply> fetch(const FetchRequest& request, const FetchLimits& limits, const PieceObserver& on_piece = {});

// Content-Length's value as an unsigned decimal number that fits 64 bits,
// surrounding blanks allowed; none otherwise.
std::optional<std::uint64_t> read_content_length(std::string_view value);

}  // namespace qvl
