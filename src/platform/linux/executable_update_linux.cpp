#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/executable_update.h"
#include "platform/linux/file_descriptor.h"
#include "platform/paths.h"

extern char** environ;

namespace qvl::platform {

namespace {

namespace fs = std::filesystem;

// ".qvl_launcher.update-" followed by mkstemp's six characters: hidden, and
// named after the executable it is meant to replace.
std::string temporary_prefix(const fs::path& executable) {
  // Appended piece by piece: `"." + name + ...` makes GCC's -O3 see an
  // overlapping copy in the inlined concatenation (-Wrestrict).
  std::string prefix(1, '.');
  prefix.append(executable.filename().native());
  prefix.append(".update-");
  return prefix;
}


fs::path folder_of(const fs::path& executable) {
  return executable.has_parent_path() ? executable.parent_path() : fs::path(".");
}

// The old build, kept beside the new one until the new one has started. The
// process id keeps concurrent launchers apart; after a successful start the
// new launcher (same id) removes it as a leftover.
fs::path kept_build_path(const fs::path& executable) {
  return folder_of(executable) / fmt::format("{}previous-{}", temporary_prefix(executable), ::getpid());
}

std::string failure(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + os_error_text(errno);
}

// The permissions of the launcher at `executable`: its file's or, when the
// file has been removed while the launcher runs, those the running program's
// file had at its start.
Result<mode_t> launcher_permissions(const fs::path& executable) {
  struct stat current {};
  if (::stat(executable.c_str(), &current) == 0) return current.st_mode;
  if (errno != ENOENT) return fail(failure("cannot read the permissions of", executable));
  auto at_start = executable_permissions();
  if (!at_start) return fail("cannot read the permissions of the running launcher: " + at_start.error());
  return static_cast<mode_t>(*at_start);
}

// The temporary file of one install: removed when the install does not get as
// far as the rename. Its lock tells leftover clean-ups that it is in use; the
// lock is held by a descriptor of its own that only reads, since a file that
// is open for writing cannot be started, and its trial start comes before
// the rename.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    writer_.reset();
    lock_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const fs::path& executable) {
    std::string pattern = (folder_of(executable) / (temporary_prefix(executable) + "XXXXXX")).string();
    writer_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!writer_.is_open()) return fail(failure("cannot create a temporary file beside", executable));
    path_ = pattern;
    lock_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!lock_.is_open() || ::flock(lock_.get(), LOCK_EX) != 0) return fail(failure("cannot lock", path_));
    return success();
  }
  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(writer_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(failure("cannot write", path_));
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
  }
  Result<void> make_executable_like(const fs::path& executable) {
    auto permissions = launcher_permissions(executable);
    if (!permissions) return std::move(permissions).take_error();
    mode_t mode = (*permissions & 0777) | S_IRUSR | S_IXUSR;
    if (::fchmod(writer_.get(), mode) != 0) return fail(failure("cannot make executable", path_));
    return success();
  }
  // Syncs the file and closes it for writing: it can be started from now on.
  Result<void> finish() {
    if (::fsync(writer_.get()) != 0) return fail(failure("cannot sync", path_));
    if (::close(writer_.release()) != 0) return fail(failure("cannot close", path_));
    return success();
  }
  Result<void> rename_over(const fs::path& executable) {
    if (::rename(path_.c_str(), executable.c_str()) != 0) return fail(failure("cannot replace", executable));
    path_.clear();  // it is the executable now
    return success();
  }
  const fs::path& path() const { return path_; }

 private:
  FileDescriptor writer_;
  FileDescriptor lock_;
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

// What this build runs as, in the terms of an ELF header.
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#else
#error "name this processor architecture's ELF machine"
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnByteOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

constexpr const char* kCannotRunHere = "the update cannot run on this machine: ";

template <class T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The program interpreter a package's program headers name; the error when
// they are not those of a program started through one.
Result<std::string> interpreter_of(std::string_view package, const ElfW(Ehdr) & header) {
  const std::size_t count = header.e_phnum;
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > package.size() ||
      count > (package.size() - header.e_phoff) / sizeof(ElfW(Phdr))) {
    return fail(std::string(kCannotRunHere) + "its ELF program headers are damaged");
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = read_at<ElfW(Phdr)>(package, header.e_phoff + i * sizeof(ElfW(Phdr)));
    if (entry.p_type != PT_INTERP) continue;
    if (entry.p_offset > package.size() || entry.p_filesz > package.size() - entry.p_offset || entry.p_filesz < 2 ||
        package[entry.p_offset + entry.p_filesz - 1] != '\0') {
      return fail(std::string(kCannotRunHere) + "its program interpreter's name is damaged");
    }
    return std::string(package.data() + entry.p_offset);  // up to its first NUL, checked above
  }
  return fail(std::string(kCannotRunHere) + "it names no program interpreter, although a launcher build names one");
}

// The old build an install kept, until the restart has started the new one.
// Its open descriptor holds a lock, so that leftover clean-ups (of another
// launcher started from the same file) leave it alone; the descriptor closes
// when this process becomes the new build, and the new build removes it.
struct KeptBuild {
  fs::path executable;
  fs::path kept;
  int fd = -1;
  std::string version;  // of the release installed over it
};

std::mutex kept_build_mutex;
std::optional<KeptBuild> kept_build;  // the latest install's; guarded by kept_build_mutex

void discard(KeptBuild& build) {
  ::close(build.fd);
  ::unlink(build.kept.c_str());
}

// Copies the file open at `from` into the file open at `to`, for a file
// system without hard links.
bool copy_contents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t put = 0; put < got;) {
      ssize_t written = ::write(to, buffer + put, static_cast<std::size_t>(got - put));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      put += written;
    }
  }
}

// Keeps the build now at `executable` under a hidden name beside it: a hard
// link where the file system has them, a copy otherwise. The lock is taken
// before the name appears, so no clean-up can remove it in between. None
// when nothing is at that path (the file was removed while the launcher runs).
Result<std::optional<KeptBuild>> keep_old_build(const fs::path& executable) {
  KeptBuild build{executable, kept_build_path(executable), -1, ""};
  ::unlink(build.kept.c_str());  // a leftover of an earlier process with this id
  build.fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (build.fd < 0 && errno == ENOENT) return std::optional<KeptBuild>();
  if (build.fd < 0) return fail(failure("cannot open the running launcher", executable));
  if (::flock(build.fd, LOCK_EX) == 0 && ::link(executable.c_str(), build.kept.c_str()) == 0) return {build};
  int copy = ::open(build.kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  bool copied = copy >= 0 && ::flock(copy, LOCK_EX) == 0 && copy_contents(build.fd, copy);
  std::string error = failure("cannot keep the running launcher as", build.kept);
  ::close(build.fd);
  build.fd = copy;
  if (!copied) {
    if (copy >= 0) discard(build);
    return fail(std::move(error));
  }
  return {build};
}

// Called with kept_build_mutex held.
void remember_kept_build(std::optional<KeptBuild> build) {
  if (kept_build) discard(*kept_build);  // an install that was never started: its old build is gone now
  kept_build = std::move(build);
}

// After a failed start: the kept build back at its path, or why it is not.
std::string put_back_kept_build(const fs::path& executable) {
  std::lock_guard lock(kept_build_mutex);
  if (!kept_build || kept_build->executable != executable) return "";
  KeptBuild build = std::move(*kept_build);
  kept_build.reset();
  if (::rename(build.kept.c_str(), executable.c_str()) != 0) {
    std::string error = failure("the previous launcher could not be put back from", build.kept);
    ::close(build.fd);  // the kept build stays where the message says
    return "; " + error;
  }
  sync_folder(folder_of(executable));
  ::close(build.fd);
  return "; the previous launcher was put back";
}

// This process's environment for the started launcher: kRestartedForVariable
// names the release installed at `executable`, or is absent.
std::vector<std::string> restart_environment(const fs::path& executable) {
  const std::string variable = std::string(kRestartedForVariable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(variable)) entries.emplace_back(*entry);
  }
  std::lock_guard lock(kept_build_mutex);
  if (kept_build && kept_build->executable == executable) entries.push_back(variable + kept_build->version);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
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

Result<void> check_install_writable(const fs::path& executable) {
  const fs::path folder = folder_of(executable);
  std::string pattern = (folder / (temporary_prefix(executable) + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("this user cannot write in the launcher's folder {}: {}", folder.string(),
                            os_error_text(errno)));
  }
  ::close(fd);
  ::unlink(pattern.c_str());
  return success();
}

Result<void> check_runnable_here(std::string_view package) {
  if (package.size() < sizeof(ElfW(Ehdr)) || !package.starts_with(ELFMAG)) {
    return fail(std::string(kCannotRunHere) + "it is not a Linux program (no ELF header)");
  }
  auto header = read_at<ElfW(Ehdr)>(package, 0);
  const unsigned char word_size = header.e_ident[EI_CLASS], byte_order = header.e_ident[EI_DATA];
  if (word_size != kOwnClass || byte_order != kOwnByteOrder || header.e_machine != kOwnMachine) {
    return fail(fmt::format("{}it is built for another kind of processor (ELF class {}, byte order {}, machine {}; "
                            "this launcher runs as class {}, byte order {}, machine {})",
                            kCannotRunHere, word_size, byte_order, header.e_machine, kOwnClass, kOwnByteOrder,
                            kOwnMachine));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return fail(fmt::format("{}it is not an executable program (ELF type {})", kCannotRunHere, header.e_type));
  }
  auto interpreter = interpreter_of(package, header);
  if (!interpreter) return std::move(interpreter).take_error();
  struct stat found {};
  if (::stat(interpreter->c_str(), &found) != 0) {
    return fail(fmt::format("{}its program interpreter {} is missing: {}", kCannotRunHere, *interpreter,
                            os_error_text(errno)));
  }
  if (!S_ISREG(found.st_mode)) {
    return fail(fmt::format("{}its program interpreter {} is not a file", kCannotRunHere, *interpreter));
  }
  return success();
}

struct StagedPackage::Parts {
  fs::path executable;
  TemporaryFile file;
};

StagedPackage::StagedPackage(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedPackage::StagedPackage(StagedPackage&&) noexcept = default;
StagedPackage& StagedPackage::operator=(StagedPackage&&) noexcept = default;
StagedPackage::~StagedPackage() = default;

std::optional<fs::path> StagedPackage::launcher_build() const { return parts_->file.path(); }

Result<StagedPackage> stage_update_package(const fs::path& executable, std::string_view package) {
  auto parts = std::make_unique<StagedPackage::Parts>();
  parts->executable = executable;
  TemporaryFile& file = parts->file;
  if (auto created = file.create(executable); !created) return std::move(created).take_error();
  if (auto written = file.write_all(package); !written) return std::move(written).take_error();
  if (auto made = file.make_executable_like(executable); !made) return std::move(made).take_error();
  if (auto finished = file.finish(); !finished) return std::move(finished).take_error();
  return StagedPackage(std::move(parts));
}

Result<PackageInstall> install_staged_package(StagedPackage staged, std::string_view version) {
  const fs::path& executable = staged.parts_->executable;
  std::lock_guard lock(kept_build_mutex);
  auto kept = keep_old_build(executable);
  if (!kept) return std::move(kept).take_error();
  if (*kept) (*kept)->version = version;
  if (auto renamed = staged.parts_->file.rename_over(executable); !renamed) {
    if (*kept) discard(**kept);
    return std::move(renamed).take_error();
  }
  sync_folder(folder_of(executable));
  remember_kept_build(std::move(*kept));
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
  std::vector<std::string> argument_texts = arguments;
  if (argument_texts.empty()) argument_texts.push_back(executable.string());
  std::vector<std::string> environment = restart_environment(executable);
  std::vector<char*> argv = pointers_to(argument_texts), envp = pointers_to(environment);
  close_on_exec_beyond_standard_handles();
  std::fflush(nullptr);
  ::execve(executable.c_str(), argv.data(), envp.data());
  std::string error = failure("cannot start", executable);
  return fail(error + put_back_kept_build(executable));
}

}  // namespace qvl::platform
