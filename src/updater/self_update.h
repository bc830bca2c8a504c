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
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "updater/updater.h"

namespace qvl {

inline constexpr const char* kSkipUpdateFlag = "--eqkxzs-iofwbp";

struct SelfUpdateSettings {
  UpdaterOptions updater;
  // The process arguments, program path first; the skip switch is sought here.
  std::vector<std::string> arguments;
  // How often a run ready to install looks whether a game patch has ended.
  std::chrono::milliseconds patch_poll_interval{250};
};

// The process's own arguments and the updater's defaults.
SelfUpdateSettings default_self_update_settings();

// True when one of `arguments` is exactly "--eqkxzs-iofwbp".
bool skip_update_flag_present(const std::vector<std::string>& arguments);
bool skip_update_flag_present();

// One run. Success also when there was nothing to do, the check failed or
// another run was active; the error of a failed download, installation or
// restart, or of an updater that cannot be created.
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
