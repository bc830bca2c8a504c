#include "updater/self_update.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <variant>

#include "common/console.h"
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
constexpr const char* kRefusedAgainLine = "Update {} not installed, as reported before: {}";
constexpr const char* kStartupTaskPrefix = "Startup update check failed: ";
constexpr const char* kCommandTaskPrefix = "Update check failed: ";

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
  console::out_flushed(kWaitingForPatchLine);
  while (patch_in_progress()) std::this_thread::sleep_for(poll_interval);
}

Result<void> end_with_error(AppHandle& app, std::string message) {
  console::err(message);
  emit_state(app, UpdateError{message});
  return fail(std::move(message));
}

// Refuses `release` after its download: reported now, and remembered, so
// that later checks neither download it again nor show the refusal again.
Result<void> refuse_release(AppHandle& app, const SelfUpdateSettings& settings, const Release& release,
                            const char* prefix, const std::string& refusal) {
  settings.memory->remember_refused_release(release, refusal);
  return end_with_error(app, prefix + refusal);
}

// A refusal shown once already: the page is not interrupted again every few
// minutes.
Result<void> pass_over_refused(AppHandle& app, const Release& release, const std::string& refusal) {
  console::err(fmt::format(kRefusedAgainLine, release.version, refusal));
  emit_state(app, UpdateNone{});
  return success();
}

// From a verified package on: wait out a patch, Ready, stage, try, install,
// restart. Nothing at the launcher's path changes before the trial start of
// the new build has shown that it starts here.
Result<void> install_and_restart(AppHandle& app, const Updater& updater, const Release& release,
                                 const VerifiedPackage& package, const std::filesystem::path& executable,
                                 const SelfUpdateSettings& settings) {
  wait_while_a_patch_runs(settings.patch_poll_interval);
  emit_state(app, UpdateReady{});
  console::out_flushed(kInstallingLine);
  auto staged = updater.stage(package, executable);
  if (!staged) return end_with_error(app, kInstallFailedPrefix + staged.error());
  if (auto starts = updater.check_starts_here(package, *staged); !starts) {
    return refuse_release(app, settings, release, kInstallFailedPrefix, starts.error());
  }
  auto installed = updater.install(std::move(*staged), package);
  if (!installed) return end_with_error(app, kInstallFailedPrefix + installed.error());
  if (*installed == platform::PackageInstall::InstallerStarted) {
    app.exit(0);  // the installer starts the launcher again once this one has gone
    return success();
  }
  console::out_flushed(kInstalledLine);
  if (auto restarted = app.restart(); !restarted) {
    return refuse_release(app, settings, release, kRestartFailedPrefix, restarted.error());
  }
  return success();
}

// The refusal when this process was restarted for `release` and is another
// version: installing it again would restart into the same build for ever.
// The trial start refuses such a package before it is installed; this still
// holds when the file changed between the install and the restart (another
// launcher started from it installed something else, say).
std::optional<std::string> restarted_into_another_version(const std::string& running,
                                                          const std::optional<std::string>& restarted_for,
                                                          const Release& release) {
  if (!restarted_for) return std::nullopt;
  auto expected = read_semantic_version(*restarted_for);
  auto current = read_semantic_version(running);
  if (!expected || !current || compare_precedence(*expected, *current) == 0) return std::nullopt;
  if (compare_precedence(release.semantic_version, *expected) != 0) return std::nullopt;
  return fmt::format("version {} was installed, but the launcher it started is version {}: the release's package "
                     "is not the version it names, so it is not installed again",
                     *restarted_for, running);
}

// Why this process must not install `release`, found before its download.
std::optional<std::string> install_refusal(const AppHandle& app, const SelfUpdateSettings& settings,
                                           const Release& release, const Result<std::filesystem::path>& executable) {
  if (auto refusal = restarted_into_another_version(app.config().version, settings.restarted_for, release)) {
    return refusal;
  }
  if (!executable) return executable.error();
  if (auto writable = platform::check_install_writable(*executable); !writable) return writable.error();
  return std::nullopt;
}

Result<void> update_if_newer(AppHandle& app, const SelfUpdateSettings& settings) {
  emit_state(app, UpdateChecking{});
  auto updater = Updater::create(app.config(), settings.updater);
  if (!updater) return std::move(updater).take_error();
  auto executable = app.executable_path();

  auto checked = updater->check();
  if (!checked) {
    console::err(kCheckFailedPrefix + checked.error());
    emit_state(app, UpdateNone{});
    return success();
  }
  if (!*checked) {
    console::out_flushed(kNoUpdateLine);
    emit_state(app, UpdateNone{});
    return success();
  }
  const Release& release = **checked;
  if (auto earlier = settings.memory->refusal_of(release)) return pass_over_refused(app, release, *earlier);
  auto refusal = install_refusal(app, settings, release, executable);
  if (!refusal) {
    settings.memory->forget_refusal();
  } else if (settings.memory->reported_before(*refusal)) {
    return pass_over_refused(app, release, *refusal);
  }
  console::out_flushed(kAvailablePrefix + release.version);
  emit_state(app, UpdateAvailable{release.version});
  if (refusal) return end_with_error(app, kInstallFailedPrefix + *refusal);

  UpdateProgress progress;
  auto package = updater->download(
      release,
      [&](std::size_t piece_length, std::optional<std::uint64_t> announced) {
        progress.downloaded += piece_length;
        progress.total = announced;
        emit_state(app, UpdateDownloading{progress});
      },
      [] { console::out_flushed(kDownloadCompleteLine); });
  if (!package) return end_with_error(app, kDownloadFailedPrefix + package.error());
  return install_and_restart(app, *updater, release, *package, *executable, settings);
}

void run_task(const App& app, const char* failure_prefix) {
  if (auto ran = run_self_update(*app); !ran) console::err(failure_prefix + ran.error());
}

}  // namespace

bool SelfUpdateMemory::reported_before(const std::string& refusal) {
  std::lock_guard lock(mutex_);
  if (last_refusal_ == refusal) return true;
  last_refusal_ = refusal;
  return false;
}

void SelfUpdateMemory::forget_refusal() {
  std::lock_guard lock(mutex_);
  last_refusal_.clear();
}

void SelfUpdateMemory::remember_refused_release(const Release& release, std::string refusal) {
  std::lock_guard lock(mutex_);
  refused_release_.emplace(release, std::move(refusal));
}

std::optional<std::string> SelfUpdateMemory::refusal_of(const Release& release) {
  std::lock_guard lock(mutex_);
  if (!refused_release_) return std::nullopt;
  const Release& refused = refused_release_->first;
  if (refused.version != release.version || refused.download_url != release.download_url ||
      refused.signature != release.signature) {
    return std::nullopt;
  }
  return refused_release_->second;
}

SelfUpdateSettings default_self_update_settings() {
  // Never destroyed: an update task on a pool thread may still be running
  // while the process exits, and must not meet a memory already freed.
  static const auto* const process_memory =
      new std::shared_ptr<SelfUpdateMemory>(std::make_shared<SelfUpdateMemory>());
  SelfUpdateSettings settings;
  settings.arguments = platform::process_arguments();
  if (const char* version = std::getenv(platform::kRestartedForVariable); version && *version) {
    settings.restarted_for = version;
  }
  settings.memory = *process_memory;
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
    console::out_flushed(kSkipLine);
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
                        if (failure) console::err(*failure);
                      });
}

}  // namespace qvl
