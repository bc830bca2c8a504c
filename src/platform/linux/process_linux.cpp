#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/text.h"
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
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.prepare(working_dir); rc != 0) return fail(os_error_text(rc));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return ChildProcess(pid);
}

}  // namespace qvl::platform
