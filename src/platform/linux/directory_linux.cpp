#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "platform/directory.h"
#include "platform/linux/beneath.h"

namespace qvl::platform {

namespace {

constexpr int kOpenAttempts = 4;  // openat2 may ask for a retry (EAGAIN) after a rename race

Error last_error() { return fail(beneath_error_text(errno)); }

// A name or path the system reads as a C string must hold no NUL.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether `name` names one entry directly in a directory: not empty, not "."
// or "..", no slash, no NUL.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !holds_nul(name) && name.find('/') == std::string_view::npos;
}

// Debian's C library has no wrapper for openat2, hence the raw system call.
std::atomic<bool> openat2_unavailable{false};

int openat2_beneath(int dir_fd, const std::string& relative, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return static_cast<int>(fd);
}

// ELOOP when the entry `name` in `dir_fd` is a link, else `fallback`: some
// opens of a link with O_NOFOLLOW answer ENOTDIR instead.
int link_or(int dir_fd, const char* name, int fallback) {
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) return ELOOP;
  return fallback;
}

// The same refusal as openat2's, one part at a time, for systems without it.
int walk_beneath(int dir_fd, std::string_view relative, int flags, unsigned mode) {
  if (relative.empty() || relative.front() == '/') {
    errno = relative.empty() ? ENOENT : EXDEV;
    return -1;
  }
  FileDescriptor current;
  int at = dir_fd;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string part(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) {
      int fd = ::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) errno = link_or(at, part.c_str(), errno);
      return fd;
    }
    if (!part.empty() && part != ".") {
      int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        errno = link_or(at, part.c_str(), errno);
        return -1;
      }
      current.reset(next);
      at = next;
    }
    start = slash + 1;
  }
}

// Splits "a/b/c" into "a/b" and "c"; a name without "/" has no parent.
std::pair<std::string_view, std::string_view> parent_and_name(std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// A directory named by one part directly in `dir_fd`, which must be a real
// directory: opened for reading, never through a link.
int open_one_directory(int dir_fd, const std::string& part) {
  int fd = ::openat(dir_fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) errno = link_or(dir_fd, part.c_str(), errno);
  return fd;
}

}  // namespace

int open_beneath(int dir_fd, std::string_view relative, int flags, unsigned mode) {
  if (holds_nul(relative)) {
    errno = EINVAL;
    return -1;
  }
  if (!openat2_unavailable.load(std::memory_order_relaxed)) {
    int fd = openat2_beneath(dir_fd, std::string(relative), flags, mode);
    // ENOSYS: a kernel before 5.6; EPERM: a filter that forbids the call.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    openat2_unavailable.store(true, std::memory_order_relaxed);
  }
  return walk_beneath(dir_fd, relative, flags, mode);
}

std::string beneath_error_text(int error_number) {
  switch (error_number) {
    case ELOOP:
      return fmt::format("a symbolic link lies on the path, and links are not followed here (os error {})", error_number);
    case EXDEV:
      return fmt::format("the path leads outside its directory (os error {})", error_number);
    default:
      return os_error_text(error_number);
  }
}

Result<Directory> Directory::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return Directory(fd);
}

Result<Directory> Directory::open_real(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return Directory(fd);
}

Result<Directory> Directory::open_directory(std::string_view relative) const {
  int fd = open_beneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_error();
  return Directory(fd);
}

Result<Directory> Directory::create_directories(std::string_view relative) const {
  if (holds_nul(relative) || relative.empty() || relative.front() == '/') return fail(beneath_error_text(EXDEV));
  FileDescriptor current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return last_error();
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string part(relative.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(beneath_error_text(EXDEV));
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    int next = open_one_directory(current.get(), part);
    if (next < 0) return last_error();
    current.reset(next);
  }
  return Directory(current.release());
}

Result<void> Directory::remove_file(std::string_view relative) const {
  auto [parent, name] = parent_and_name(relative);
  std::string name_text(name);
  if (holds_nul(relative) || name_text.empty() || name_text == "." || name_text == "..") {
    return fail(os_error_text(EINVAL));
  }
  FileDescriptor parent_fd;
  int at = fd_.get();
  if (!parent.empty()) {
    parent_fd.reset(open_beneath(fd_.get(), parent, O_PATH | O_DIRECTORY));
    if (parent_fd.get() < 0) return last_error();
    at = parent_fd.get();
  }
  if (::unlinkat(at, name_text.c_str(), 0) != 0) return last_error();
  return success();
}

bool Directory::remove_link(std::string_view name) const {
  std::string name_text(name);
  if (holds_nul(name) || name_text.find('/') != std::string::npos) return false;
  struct stat info {};
  if (::fstatat(fd_.get(), name_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) return false;
  return ::unlinkat(fd_.get(), name_text.c_str(), 0) == 0;
}

bool Directory::holds_directory(std::string_view name) const {
  if (!is_entry_name(name)) return false;
  struct stat info {};
  return ::fstatat(fd_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

Result<void> Directory::remove_empty_directory(std::string_view name) const {
  if (!is_entry_name(name)) return fail(os_error_text(EINVAL));
  // The system refuses a directory that holds anything (and a link, which
  // is no directory): the check and the removal are one step.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return success();
}

Result<void> Directory::rename(std::string_view from, std::string_view to) const {
  if (holds_nul(from) || holds_nul(to) || from.find('/') != std::string_view::npos ||
      to.find('/') != std::string_view::npos) {
    return fail(os_error_text(EINVAL));
  }
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) return last_error();
  return success();
}

Result<void> Directory::sync() const {
  if (::fsync(fd_.get()) != 0) return last_error();
  return success();
}

Result<void> Directory::sync_filesystem() const {
  if (::syncfs(fd_.get()) != 0) return last_error();
  return success();
}

Result<void> Directory::replace_with_file(std::string_view name, std::string_view bytes) const {
  auto begun = begin_replace_with_file(name, bytes);
  if (!begun) return std::move(begun).take_error();
  return begun->finish();
}

Result<PendingFile> Directory::begin_replace_with_file(std::string_view name, std::string_view bytes) const {
  std::string name_text(name);
  if (holds_nul(name) || name_text.find('/') != std::string::npos) return fail(os_error_text(EINVAL));
  if (::unlinkat(fd_.get(), name_text.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  PendingFile file(::openat(fd_.get(), name_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.fd_.is_open()) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(file.fd_.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    done += static_cast<std::size_t>(put);
  }
  // Only starts the writing; finish() waits for it and reports its failures.
  (void)::sync_file_range(file.fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return file;
}

Result<void> PendingFile::finish() {
  // A name given to the file afterwards can then never stand for fewer bytes
  // than were written, whatever the file system writes first after a power loss.
  if (::fdatasync(fd_.get()) != 0) return last_error();
  if (::close(fd_.release()) != 0 && errno != EINTR) return last_error();
  return success();
}

std::optional<std::uint64_t> Directory::readable_file_size(std::string_view relative) const {
  FileDescriptor file(open_beneath(fd_.get(), relative, O_RDONLY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::vector<std::string>> Directory::entry_names() const {
  int listing_fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return last_error();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    int error = errno;
    ::close(listing_fd);
    return fail(os_error_text(error));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace qvl::platform
