// The launcher's self-update: one run checks the update feed, downloads and
// verifies a newer release, installs it and restarts, reporting each step to
// the page as "update_state" and on the console. Two tasks start runs (at
// start-up, and on the page's check_for_updates); at most one run is active
// in the process at a time, and a start while one is active ends at once,
// since that run's events reach the page anyway. The switch --eqkxzs-iofwbp
// turns every run into a printed line. A run blocks its thread for as long as
// it lasts, so tasks run it on the runtime's pool for blocking work.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "updater/updater.h"

namespace qvl {

inline constexpr const char* kSkipUpdateFlag = "--eqkxzs-iofwbp";

// What the runs of one process remember from each other, so that the same
// refusal is not shown again at every check: the last refusal to install a
// release that reached the page before its download, and the last release
// refused after its download (its package does not start here, or the
// restart into it failed), which is then not downloaded again. Any thread.
class SelfUpdateMemory {
 public:
  // True when `refusal` is the one reported last; otherwise it becomes that.
  bool reported_before(const std::string& refusal);
  // A run found nothing to refuse: a later refusal is news again.
  void forget_refusal();

  // `release` was refused after its download, for `refusal`.
  void remember_refused_release(const Release& release, std::string refusal);
  // Why `release` was refused, when it is the release refused last: the same
  // version, download address and signature.
  std::optional<std::string> refusal_of(const Release& release);

 private:
  std::mutex mutex_;
  std::string last_refusal_;
  std::optional<std::pair<Release, std::string>> refused_release_;
};

struct SelfUpdateSettings {
  UpdaterOptions updater;
  // The process arguments, program path first; the skip switch is sought here.
  std::vector<std::string> arguments;
  // How often a run ready to install looks whether a game patch has ended.
  std::chrono::milliseconds patch_poll_interval{250};
  // The version of the release whose install restarted this process (set by
  // the restart in the environment); none when no update started it.
  std::optional<std::string> restarted_for;
  // Shared by the runs of one process.
  std::shared_ptr<SelfUpdateMemory> memory = std::make_shared<SelfUpdateMemory>();
};

// The process's own arguments, the release it was restarted for, the
// process's memory and the updater's defaults.
SelfUpdateSettings default_self_update_settings();

// True when one of `arguments` is exactly "--eqkxzs-iofwbp".
bool skip_update_flag_present(const std::vector<std::string>& arguments);
bool skip_update_flag_present();

// One run. Success also when there was nothing to do, the check failed or
// another run was active; the error of a failed download, installation or
// restart, or of an updater that cannot be created. A release that cannot
// be installed (the launcher's folder cannot be written; this process was
// restarted for it and is another version) is refused before its download,
// and the same refusal reaches the page only once in a row. A release whose
// package does not start here, or whose restart failed, is refused before
// anything at the launcher's path changes, and is not downloaded again.
Result<void> run_self_update(AppHandle& app, const SelfUpdateSettings& settings);
Result<void> run_self_update(AppHandle& app);

// One run on the calling thread, its error printed after "Startup update
// check failed: "; first removes what an interrupted install left behind.
void startup_update_task(const App& app);

// One run on the calling thread, its error printed after "Update check
// failed: ".
void check_for_updates_task(const App& app);

// Starts `task` detached on the runtime's pool for blocking work.
void start_update_task(const App& app, void (*task)(const App&));

}  // namespace qvl
