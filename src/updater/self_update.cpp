#include "updater/self_update.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <variant>

#include "game_state/game_state.h"
#include "platform/process_info.h"
#include "updater/update_state.h"

namespace qvl {

namespace {

constexpr const char* kSkipLine = "Skipping update check (--eqkxzs-iofwbp flag)";
constexpr const char* kCheckFailedPrefix = "Update check failed (continuing normally): ";
constexpr const char* kNoUpdateLine = "No update available";
constexpr const char* kAvailablePrefix = "Update available: ";
constexpr const char* kDownloadCompleteLine = "Download complete";
constexpr const char* kDownloadFailedPrefix = "Failed to download update: ";
constexpr const char* kWaitingForPatchLine = "Waiting for the game patch to finish before installing the update";
constexpr const char* kInstallingLine = "Installing update and restarting...";
constexpr const char* kInstallFailedPrefix = "Failed to install update: ";
constexpr const char* kInstalledLine = "Update installed, restarting...";
constexpr const char* kRestartFailedPrefix = "Failed to restart the launcher: ";
constexpr const char* kStartupTaskPrefix = "Startup update check failed: ";
constexpr const char* kCommandTaskPrefix = "Update check failed: ";

// One whole line per call, so lines of concurrent writers never mix.
void print_line(std::FILE* stream, const std::string& text) {
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
}
void print(const std::string& text) { print_line(stdout, text); }
void eprint(const std::string& text) { print_line(stderr, text); }

void emit_state(AppHandle& app, const UpdateState& state) {
  emit_ignoring_failure(app, kUpdateStateEvent, to_json(state));
}

// The one active run of the process: taken by a run for its whole length.
class ActiveRun {
 public:
  ActiveRun() : owned_(!flag().exchange(true)) {}
  ~ActiveRun() {
    if (owned_) flag().store(false);
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  bool owned() const { return owned_; }

 private:
  static std::atomic<bool>& flag() {
    static std::atomic<bool> active{false};
    return active;
  }
  bool owned_;
};

bool patch_in_progress() {
  auto state = current_game_state();
  return state && std::holds_alternative<Patching>(*state);
}

// Restarting would cut a patch off, so installation waits for it to end.
void wait_while_a_patch_runs(std::chrono::milliseconds poll_interval) {
  if (!patch_in_progress()) return;
  print(kWaitingForPatchLine);
  while (patch_in_progress()) std::this_thread::sleep_for(poll_interval);
}

Result<void> end_with_error(AppHandle& app, std::string message) {
  eprint(message);
  emit_state(app, UpdateError{message});
  return fail(std::move(message));
}

// From a verified package on: wait out a patch, Ready, install, restart.
Result<void> install_and_restart(AppHandle& app, const Updater& updater, const VerifiedPackage& package,
                                 const std::filesystem::path& executable, const SelfUpdateSettings& settings) {
  wait_while_a_patch_runs(settings.patch_poll_interval);
  emit_state(app, UpdateReady{});
  print(kInstallingLine);
  auto installed = updater.install(package, executable);
  if (!installed) return end_with_error(app, kInstallFailedPrefix + installed.error());
  if (*installed == platform::PackageInstall::InstallerStarted) {
    app.exit(0);  // the installer starts the launcher again once this one has gone
    return success();
  }
  print(kInstalledLine);
  if (auto restarted = app.restart(); !restarted) return end_with_error(app, kRestartFailedPrefix + restarted.error());
  return success();
}

Result<void> update_if_newer(AppHandle& app, const SelfUpdateSettings& settings) {
  emit_state(app, UpdateChecking{});
  auto updater = Updater::create(app.config(), settings.updater);
  if (!updater) return std::move(updater).take_error();
  // Taken before anything is replaced: afterwards this image's own path
  // reads as deleted.
  auto executable = app.executable_path();

  auto checked = updater->check();
  if (!checked) {
    eprint(kCheckFailedPrefix + checked.error());
    emit_state(app, UpdateNone{});
    return success();
  }
  if (!*checked) {
    print(kNoUpdateLine);
    emit_state(app, UpdateNone{});
    return success();
  }
  const Release& release = **checked;
  print(kAvailablePrefix + release.version);
  emit_state(app, UpdateAvailable{release.version});

  UpdateProgress progress;
  auto package = updater->download(
      release,
      [&](std::size_t piece_length, std::optional<std::uint64_t> announced) {
        progress.downloaded += piece_length;
        progress.total = announced;
        emit_state(app, UpdateDownloading{progress});
      },
      [] { print(kDownloadCompleteLine); });
  if (!package) return end_with_error(app, kDownloadFailedPrefix + package.error());
  if (!executable) return end_with_error(app, kInstallFailedPrefix + executable.error());
  return install_and_restart(app, *updater, *package, *executable, settings);
}

void run_task(const App& app, const char* failure_prefix) {
  if (auto ran = run_self_update(*app); !ran) eprint(failure_prefix + ran.error());
}

}  // namespace

SelfUpdateSettings default_self_update_settings() {
  SelfUpdateSettings settings;
  settings.arguments = platform::process_arguments();
  return settings;
}

bool skip_update_flag_present(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == kSkipUpdateFlag) return true;
  }
  return false;
}

bool skip_update_flag_present() { return skip_update_flag_present(platform::process_arguments()); }

Result<void> run_self_update(AppHandle& app, const SelfUpdateSettings& settings) {
  if (skip_update_flag_present(settings.arguments)) {
    print(kSkipLine);
    return success();
  }
  ActiveRun run;
  if (!run.owned()) return success();
  return update_if_newer(app, settings);
}

Result<void> run_self_update(AppHandle& app) { return run_self_update(app, default_self_update_settings()); }

void startup_update_task(const App& app) {
  if (auto executable = app->executable_path()) platform::remove_leftover_update_files(*executable);
  run_task(app, kStartupTaskPrefix);
}

void check_for_updates_task(const App& app) { run_task(app, kCommandTaskPrefix); }

void start_update_task(const App& app, void (*task)(const App&)) {
  app->spawn_blocking([app, task] { task(app); },
                      [](std::optional<std::string> failure) {
                        if (failure) eprint(*failure);
                      });
}

}  // namespace qvl
