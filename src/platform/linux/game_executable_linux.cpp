// How the game's executable starts on Linux: a Windows program under Wine,
// anything else directly once it may be executed. The decision is made on the
// file as opened once, so the kind that is read and the mode that is changed
// belong to the same file, whatever is renamed into its place meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "platform/linux/file_descriptor.h"
#include "platform/process.h"

namespace qvl::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowsProgramMagic = "MZ";
constexpr const char* kDefaultWineName = "wine";
constexpr const char* kWineNeeded = "Wine is needed to start the game on Linux";

// The executable opened for reading, without blocking on anything that is not
// a regular file. `through_link` tells that its name is a symbolic link.
struct OpenedExecutable {
  FileDescriptor file;
  bool through_link = false;
};

Result<OpenedExecutable> open_executable(const fs::path& executable) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(executable.c_str(), kFlags | O_NOFOLLOW);
  if (fd >= 0) return OpenedExecutable{FileDescriptor(fd), false};
  if (errno != ELOOP) return fail(os_error_text(errno));
  fd = ::open(executable.c_str(), kFlags);
  if (fd < 0) return fail(os_error_text(errno));
  return OpenedExecutable{FileDescriptor(fd), true};
}

bool begins_with_windows_magic(int fd) {
  char head[2];
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kWindowsProgramMagic;
}

// Only the executable's own inode may change, and only when it is the user's:
// through a link or a second name the change would reach a file elsewhere,
// and on someone else's file the owner's bit is not the user's.
bool may_add_execute_bit(const OpenedExecutable& opened, const struct stat& info) {
  return !opened.through_link && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid() &&
         (info.st_mode & S_IXUSR) == 0;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search path, or the system's default when PATH is unset.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (fallback.empty()) return {};
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.pop_back();  // the terminating NUL
  return fallback;
}

// A name with a slash is a path (made absolute, as the child changes its
// directory before it starts); any other name is looked up in the absolute
// entries of PATH, so nothing is ever picked up from the current directory.
std::optional<fs::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path absolute = fs::absolute(name, ec);
    if (ec || !is_executable_file(absolute)) return std::nullopt;
    return absolute;
  }
  std::string entries = search_path();
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    fs::path folder(entries.substr(start, end - start));
    if (folder.is_absolute() && is_executable_file(folder / name)) return folder / name;
    start = end + 1;
  }
  return std::nullopt;
}

// An explicit setting that names nothing usable fails rather than falling
// back, so the Wine that runs is never a surprise.
Result<fs::path> wine_program() {
  if (const char* named = std::getenv(kWineProgramVariable); named && *named) {
    if (auto found = find_program(named)) return *found;
    return fail(fmt::format("{}, and {} names {}, which is not an executable program", kWineNeeded,
                            kWineProgramVariable, quote_text(named)));
  }
  if (auto found = find_program(kDefaultWineName)) return *found;
  return fail(fmt::format("{}, and no \"{}\" program was found on PATH (install Wine, or set {} to the Wine program)",
                          kWineNeeded, kDefaultWineName, kWineProgramVariable));
}

Result<ChildProcess> start_under_wine(const fs::path& executable, const std::vector<std::string>& arguments,
                                      const fs::path& working_dir) {
  auto wine = wine_program();
  if (!wine) return std::move(wine).take_error();
  std::vector<std::string> wine_arguments;
  wine_arguments.reserve(arguments.size() + 1);
  wine_arguments.push_back(executable.string());
  wine_arguments.insert(wine_arguments.end(), arguments.begin(), arguments.end());
  return start_process(*wine, wine_arguments, working_dir);
}

}  // namespace

Result<ChildProcess> start_game_executable(const fs::path& executable, const std::vector<std::string>& arguments,
                                           const fs::path& working_dir) {
  auto opened = open_executable(executable);
  if (!opened) return std::move(opened).take_error();
  struct stat info {};
  if (::fstat(opened->file.get(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISREG(info.st_mode) && begins_with_windows_magic(opened->file.get())) {
    return start_under_wine(executable, arguments, working_dir);
  }
  if (may_add_execute_bit(*opened, info) && ::fchmod(opened->file.get(), (info.st_mode & 07777) | S_IXUSR) != 0) {
    return fail(os_error_text(errno));
  }
  return start_process(executable, arguments, working_dir);
}

}  // namespace qvl::platform
