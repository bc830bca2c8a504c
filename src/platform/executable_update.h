// Putting a newer build of the launcher in place of the running one, and
// starting the launcher again. The update feed names each platform by a
// target and an architecture; what its package is differs: here (Linux) the
// new executable itself, on Windows an installer (windows/).
// Installing goes through a staged package: a temporary file beside the
// executable that is complete and synced, and can be tried, before one rename
// puts it in place, so the path holds the old build or the new one, never
// part of either. The old build is kept beside it until the restart has
// started the new one, and put back when that start fails. Callable from any
// thread; concurrent installs never share a temporary file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl::platform {

// Set by restart_executable for the started launcher after an install: the
// version of the release that install put in place.
inline constexpr const char* kRestartedForVariable = "QVL_RESTARTED_FOR";

// "linux" or "windows": the feed's target for this platform.
std::string_view update_target();

// The processor architecture this program was built for, as the feed names
// it ("x86_64").
std::string_view update_arch();

enum class PackageInstall {
  Replaced,          // the executable's path holds the new build, the old one is kept: start it again
  InstallerStarted,  // an installer runs, and starts the launcher when done: end this process
};

// Success when an install could put a new build at `executable`; else the
// error, in words a player can act on. Writes nothing that stays.
Result<void> check_install_writable(const std::filesystem::path& executable);

// Success when `package` is a program of a kind this machine runs; else the
// refusal, which says what it is instead. Reads only the package's bytes.
Result<void> check_runnable_here(std::string_view package);

// A package written where its install takes it from, with the permissions
// of the launcher it replaces, nothing at the launcher's path changed yet.
// Dropped without being installed, it leaves nothing behind. Move-only.
class StagedPackage {
 public:
  struct Parts;  // what each platform keeps of it
  explicit StagedPackage(std::unique_ptr<Parts> parts);
  StagedPackage(StagedPackage&&) noexcept;
  StagedPackage& operator=(StagedPackage&&) noexcept;
  ~StagedPackage();

  // The new launcher build, complete and executable, for a trial start; none
  // where the package is an installer rather than the launcher itself.
  std::optional<std::filesystem::path> launcher_build() const;

 private:
  friend Result<PackageInstall> install_staged_package(StagedPackage staged, std::string_view version);
  std::unique_ptr<Parts> parts_;
};

// Writes `package`, which the caller has verified, for the launcher whose
// executable is `executable` (its path as it was before any update). The
// new build takes the permissions of the file at that path or, when nothing
// is there any more, those the running program's file had at its start.
Result<StagedPackage> stage_update_package(const std::filesystem::path& executable, std::string_view package);

// Installs a staged package as the release `version`. The caller has checked
// it first (check_runnable_here, and a trial start of its launcher build):
// installing anything else could leave no launcher that starts. On failure
// nothing has changed at the launcher's path and no temporary file is left.
Result<PackageInstall> install_staged_package(StagedPackage staged, std::string_view version);

// Removes the temporary files that installs interrupted earlier (a crash, a
// power cut) left beside `executable`, and the old build an earlier install
// kept; one that a running install still writes or keeps is left alone.
// Failures are ignored.
void remove_leftover_update_files(const std::filesystem::path& executable);

// Replaces this process with `executable`, started with `arguments` (the
// program's name first), the environment and the standard handles; no other
// open file passes to it. When the latest install of this process replaced
// `executable`, the started launcher finds that release's version in
// kRestartedForVariable. Returns only when that fails: the error, after the
// old build that install kept has been put back.
Result<void> restart_executable(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace qvl::platform
