// Child processes that the launcher starts and later asks about: start one
// directly (no shell) with an argument vector and a working directory, and
// ask without waiting whether it has exited. A ChildProcess owns the right to
// collect its child's exit; the child is never ended or signalled by it, and
// is reaped once exited so no zombie stays behind, also after the handle is
// released. One ChildProcess is used by one thread at a time.
// A program can also be run to its end within a time limit, its output
// captured; that call blocks its thread and may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::platform {

enum class ExitQuery { Running, Exited, QueryFailed };

class ChildProcess {
 public:
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is handed to a waiter that collects its exit.
  ~ChildProcess();

  // Running until the child has exited; Exited from then on (the exit is
  // collected the first time it is seen).
  ExitQuery poll_exit();

  int pid() const { return pid_; }

 private:
  void release();
  int pid_ = -1;
  bool exited_ = false;
};

// Starts `program` with `arguments` (not counting the program itself) in
// `working_dir`, with the launcher's environment and standard handles. The
// error is the system's error text.
Result<ChildProcess> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& working_dir);

// How a program run by run_to_end ended, and what it wrote.
struct FinishedRun {
  enum class End {
    NotStarted,  // the system would not start it (`code` is the system's error number)
    Exited,      // `code` is its exit status
    Signalled,   // `code` is the signal that ended it
    TimedOut,    // still running at the time limit: it was killed
  };
  End end = End::NotStarted;
  int code = 0;
  std::string out;  // the first bytes of its standard output, up to the limit
  std::string err;  // the same of its standard error
};

// Runs `program` with `arguments` (not counting the program itself) in
// `working_dir`, with the launcher's environment, standard input at the null
// device and both outputs captured, each up to `max_output_bytes` (the rest is
// read and dropped). When it has not ended after `time_limit`, it and every
// process of its process group are killed. The error is the system's error
// text, for a run this process could not set up.
Result<FinishedRun> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               const std::filesystem::path& working_dir, std::chrono::milliseconds time_limit,
                               std::size_t max_output_bytes);

// The system's description of `signal` ("Segmentation fault"), or "unknown
// signal".
std::string signal_description(int signal);

// The environment variable that names the Wine program: a path, or a name
// looked up on PATH. When set and not empty it wins over `wine` on PATH.
inline constexpr const char* kWineProgramVariable = "QVL_WINE";

// Starts the game's executable file as this system runs a program of its
// kind, with `arguments` after it, otherwise as start_process does. On Linux a
// Windows program (a file that begins with "MZ") runs under Wine, which gets
// the executable's path and then `arguments`; with no Wine the error says that
// Wine is needed. Any other file starts directly, and when it is a regular
// file of the user's that lacks the user's execute bit, that one bit is added
// first. The kind is read, and the bit added, through one descriptor of the
// file; a file reached through a symbolic link, or one with other names, keeps
// its permissions.
Result<ChildProcess> start_game_executable(const std::filesystem::path& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_dir);

}  // namespace qvl::platform
