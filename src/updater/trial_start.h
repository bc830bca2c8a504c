// The trial start of a new launcher build before it replaces the running one:
// started once with the version switch, it must end within a time limit with
// status 0, having printed exactly its release's version and a line end. One
// start proves what no look at its bytes can: that the file is whole, that
// its interpreter and libraries are on this machine, and that it is the
// version its release names. Blocks the calling thread for up to the limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qvl {

inline constexpr const char* kDoesNotStartHere = "the update does not start on this machine: ";
inline constexpr const char* kNotTheVersionItNames = "the update is not the version it names: ";

// Success when `build` starts as version `version`; else the refusal, which
// says what the start did instead (on one line, what the build printed
// quoted and cut short).
Result<void> check_trial_start(const std::filesystem::path& build, std::string_view version,
                               std::chrono::milliseconds time_limit);

}  // namespace qvl
