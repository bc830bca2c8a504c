// Putting a newer build of the launcher in place of the running one, and
// starting the launcher again. The update feed names each platform by a
// target and an architecture; what its package is differs: here (Linux) the
// new executable itself, on Windows an installer (windows/).
// Installing goes through a temporary file beside the executable that is
// complete and synced before one rename puts it in place, so the path holds
// the old build or the new one, never part of either. Callable from any
// thread; concurrent installs never share a temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl::platform {

// "linux" or "windows": the feed's target for this platform.
std::string_view update_target();

// The processor architecture this program was built for, as the feed names
// it ("x86_64").
std::string_view update_arch();

enum class PackageInstall {
  Replaced,          // the executable's path holds the new build: start it again
  InstallerStarted,  // an installer runs, and starts the launcher when done: end this process
};

// Installs `package`, which the caller has verified, for the launcher whose
// executable is `executable` (its path as it was before any update). On
// failure nothing has changed at that path and no temporary file is left.
Result<PackageInstall> install_update_package(const std::filesystem::path& executable, std::string_view package);

// Removes the temporary files that installs interrupted earlier (a crash, a
// power cut) left beside `executable`; one that a running install still
// writes is left alone. Failures are ignored.
void remove_leftover_update_files(const std::filesystem::path& executable);

// Replaces this process with `executable`, started with `arguments` (the
// program's name first), the environment and the standard handles; no other
// open file passes to it. Returns only when that fails: the error.
Result<void> restart_executable(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace qvl::platform
