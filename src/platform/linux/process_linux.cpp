#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "common/text.h"
#include "platform/linux/file_descriptor.h"
#include "platform/process.h"

extern char** environ;

namespace qvl::platform {

namespace {

// Sets up what the child starts with: the working directory, no blocked
// signals and the default action for SIGPIPE, whatever this process chose
// for itself.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(const std::filesystem::path& working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str()); rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults); rc != 0) return rc;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // Standard input from the null device, standard output and error into
  // `out` and `error`, and a process group of the child's own, so that
  // whatever it starts can be ended with it.
  int capture(int out, int error) {
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out, 1); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, error, 2); rc != 0) return rc;
    if (int rc = posix_spawnattr_setpgroup(&attributes_, 0); rc != 0) return rc;
    short flags = 0;
    if (int rc = posix_spawnattr_getflags(&attributes_, &flags); rc != 0) return rc;
    return posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Collects the exit of a released child whenever it comes.
void reap_when_exited(int pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// argv for `program` and `arguments`: pointers into them, then null.
std::vector<char*> argument_vector(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A descriptor that becomes readable when process `pid` has ended. Glibc
// 2.36's header declares its wrapper without C linkage, so the system call
// is made directly.
int open_process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One output of a child run to its end: the read end of its pipe (not
// blocking), and what came through it, up to the cap.
struct CapturedOutput {
  FileDescriptor pipe;
  std::size_t cap = 0;
  std::string text;

  // Takes what has arrived; closes the pipe at the end of the stream.
  void read_available() {
    char buffer[4096];
    while (pipe.is_open()) {
      ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        pipe.reset();
        return;
      }
      text.append(buffer, std::min(static_cast<std::size_t>(got), cap - text.size()));
    }
  }
};

// A pipe whose both ends close on exec; the child gets the write end by dup2.
Result<void> open_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return success();
}

int poll_timeout(std::chrono::steady_clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Reads both outputs until the child `exited` (a pidfd) reports its end or
// `deadline` passes; true when it ended.
bool capture_until_end(int exited, CapturedOutput& out, CapturedOutput& err,
                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd watched[3] = {{exited, POLLIN, 0}, {out.pipe.get(), POLLIN, 0}, {err.pipe.get(), POLLIN, 0}};
    if (::poll(watched, 3, poll_timeout(left)) < 0 && errno != EINTR) return false;
    if (watched[1].revents != 0) out.read_available();
    if (watched[2].revents != 0) err.read_available();
    if (watched[0].revents != 0) return true;
  }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exited_(other.exited_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    exited_ = other.exited_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ <= 0) return;
  if (!exited_ && poll_exit() == ExitQuery::Running) reap_when_exited(pid_);
  pid_ = -1;
}

ExitQuery ChildProcess::poll_exit() {
  if (exited_) return ExitQuery::Exited;
  if (pid_ <= 0) return ExitQuery::QueryFailed;
  int status = 0;
  pid_t answer;
  do {
    answer = ::waitpid(pid_, &status, WNOHANG);
  } while (answer < 0 && errno == EINTR);
  if (answer == 0) return ExitQuery::Running;
  if (answer == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    exited_ = true;
    return ExitQuery::Exited;
  }
  return ExitQuery::QueryFailed;
}

Result<ChildProcess> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& working_dir) {
  std::vector<char*> argv = argument_vector(program, arguments);
  SpawnSetup setup;
  if (int rc = setup.prepare(working_dir); rc != 0) return fail(os_error_text(rc));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return ChildProcess(pid);
}

Result<FinishedRun> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               const std::filesystem::path& working_dir, std::chrono::milliseconds time_limit,
                               std::size_t max_output_bytes) {
  CapturedOutput out, err;
  out.cap = err.cap = max_output_bytes;
  FileDescriptor out_write, err_write;
  if (auto opened = open_pipe(out.pipe, out_write); !opened) return std::move(opened).take_error();
  if (auto opened = open_pipe(err.pipe, err_write); !opened) return std::move(opened).take_error();
  SpawnSetup setup;
  if (int rc = setup.prepare(working_dir); rc != 0) return fail(os_error_text(rc));
  if (int rc = setup.capture(out_write.get(), err_write.get()); rc != 0) return fail(os_error_text(rc));
  std::vector<char*> argv = argument_vector(program, arguments);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  out_write.reset();  // the child's copies alone keep the pipes open
  err_write.reset();
  if (rc != 0) return FinishedRun{FinishedRun::End::NotStarted, rc, {}, {}};

  FileDescriptor exited(open_process_descriptor(pid));
  const int watch_error = exited.is_open() ? 0 : errno;
  const bool ended = exited.is_open() && capture_until_end(exited.get(), out, err, deadline);
  if (!ended) ::kill(-pid, SIGKILL);  // its group: what it started goes with it
  const int status = wait_for_exit(pid);
  if (watch_error != 0) return fail(os_error_text(watch_error));
  if (!ended) return FinishedRun{FinishedRun::End::TimedOut, 0, std::move(out.text), std::move(err.text)};
  out.read_available();  // what it wrote just before its end
  err.read_available();
  if (WIFSIGNALED(status)) {
    return FinishedRun{FinishedRun::End::Signalled, WTERMSIG(status), std::move(out.text), std::move(err.text)};
  }
  return FinishedRun{FinishedRun::End::Exited, WEXITSTATUS(status), std::move(out.text), std::move(err.text)};
}

std::string signal_description(int signal) {
  const char* description = ::sigdescr_np(signal);
  return description ? description : "unknown signal";
}

}  // namespace qvl::platform
