#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "platform/executable_update.h"

namespace qvl::platform {

namespace {

namespace fs = std::filesystem;

// ".qvl_launcher.update-" followed by mkstemp's six characters: hidden, and
// named after the executable it is meant to replace.
std::string temporary_prefix(const fs::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

fs::path folder_of(const fs::path& executable) {
  return executable.has_parent_path() ? executable.parent_path() : fs::path(".");
}

std::string failure(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + os_error_text(errno);
}

// The temporary file of one install: removed when the install does not get as
// far as the rename. Its lock tells leftover clean-ups that it is in use.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const fs::path& executable) {
    std::string pattern = (folder_of(executable) / (temporary_prefix(executable) + "XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(failure("cannot create a temporary file beside", executable));
    path_ = pattern;
    if (::flock(fd_, LOCK_EX) != 0) return fail(failure("cannot lock", path_));
    return success();
  }
  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(failure("cannot write", path_));
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
  }
  Result<void> make_executable_like(const fs::path& executable) {
    struct stat current {};
    if (::stat(executable.c_str(), &current) != 0) return fail(failure("cannot read the permissions of", executable));
    mode_t mode = (current.st_mode & 0777) | S_IRUSR | S_IXUSR;
    if (::fchmod(fd_, mode) != 0) return fail(failure("cannot make executable", path_));
    return success();
  }
  Result<void> sync() {
    if (::fsync(fd_) != 0) return fail(failure("cannot sync", path_));
    return success();
  }
  Result<void> rename_over(const fs::path& executable) {
    if (::rename(path_.c_str(), executable.c_str()) != 0) return fail(failure("cannot replace", executable));
    path_.clear();  // it is the executable now
    return success();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Makes the rename durable. The new build is already in place when this
// fails, so the failure changes nothing about what to do next.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Only the standard handles pass to the new program image.
void close_on_exec_beyond_standard_handles() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  int own = ::dirfd(fds);
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
#error "name this processor architecture as the update feed does"
#endif
}

Result<PackageInstall> install_update_package(const fs::path& executable, std::string_view package) {
  TemporaryFile temporary;
  if (auto created = temporary.create(executable); !created) return std::move(created).take_error();
  if (auto written = temporary.write_all(package); !written) return std::move(written).take_error();
  if (auto made = temporary.make_executable_like(executable); !made) return std::move(made).take_error();
  if (auto synced = temporary.sync(); !synced) return std::move(synced).take_error();
  if (auto renamed = temporary.rename_over(executable); !renamed) return std::move(renamed).take_error();
  sync_folder(folder_of(executable));
  return PackageInstall::Replaced;
}

void remove_leftover_update_files(const fs::path& executable) {
  const std::string prefix = temporary_prefix(executable);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(executable), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with(prefix)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // An install that is still writing holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

Result<void> restart_executable(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = executable.string();
  if (arguments.empty()) argv.push_back(program.data());
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  close_on_exec_beyond_standard_handles();
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return fail(failure("cannot start", executable));
}

}  // namespace qvl::platform
