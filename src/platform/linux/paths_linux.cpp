#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "platform/paths.h"

namespace qvl::platform {

void restrict_library_search_path() {
  // The dynamic loader of this system looks up libraries named at run time in
  // the standard system directories, plus those that LD_LIBRARY_PATH names
  // and the RUNPATH of the executable. The executable carries no RUNPATH into
  // writable folders, and a user who sets LD_LIBRARY_PATH for their own
  // process already runs with their own rights, so nothing is left to narrow.
}

namespace {

Result<std::filesystem::path> read_executable_link() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return path;
}

// Once the file has been replaced (by an update of this launcher or of
// another one started from it), the link reads "<path> (deleted)"; so it is
// read once, while the program is loaded.
const Result<std::filesystem::path>& executable_at_start() {
  static const Result<std::filesystem::path> path = read_executable_link();
  return path;
}
[[maybe_unused]] const bool kExecutableReadAtLoad = executable_at_start().ok();

Result<unsigned> read_executable_permissions() {
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return fail(os_error_text(errno));
  return static_cast<unsigned>(running.st_mode & 07777);
}

// Read with the path, for the same reason: a player or a package manager may
// remove the file while the launcher runs, and an update still needs them.
const Result<unsigned>& executable_permissions_at_start() {
  static const Result<unsigned> permissions = read_executable_permissions();
  return permissions;
}
[[maybe_unused]] const bool kPermissionsReadAtLoad = executable_permissions_at_start().ok();

}  // namespace

Result<std::filesystem::path> executable_path() { return executable_at_start(); }

Result<unsigned> executable_permissions() { return executable_permissions_at_start(); }

static const char* home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return nullptr;
}

Result<std::filesystem::path> user_data_dir() {
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = home_dir()) return std::filesystem::path(home) / ".local" / "share";
  return fail("no home directory is known for this user");
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (!std::filesystem::is_directory(dir, ec)) return fail(os_error_text(ENOTDIR));
  return success();
}

}  // namespace qvl::platform
