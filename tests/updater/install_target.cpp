// A small stand-in launcher for the install test, built twice: generation 1
// is version 0.22.12, generation 2 version 0.22.13. Like the launcher, it
// answers the version switch before anything else. Each generation starts as
// the launcher does (what earlier installs left beside it goes), then makes
// RUNS self-update runs one after another against the feed FEED_ENDPOINT
// names. A run that installs a release replaces this executable and starts
// it again with the same arguments, so it does not come back. After its
// runs, a generation writes what it was started with and what the runs did
// (its generation, its arguments, every update state and each run's error
// or null, as JSON) to REPORT_FILE, and ends with 0.
//   install_target FEED_ENDPOINT REPORT_FILE RUNS [ARGUMENTS...]
//   install_target --version
#include <cstdlib>
#include <fstream>

#include "app/app_handle.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "updater/self_update.h"
#include "updater/update_state.h"
#include "updater/version_switch.h"

namespace {

using namespace qvl;

constexpr const char* kVersion = TARGET_GENERATION == 1 ? "0.22.12" : "0.22.13";

// The running program as the application: it keeps the update states it
// emits, and a restart replaces this process.
class ProcessApp final : public AppHandle {
 public:
  explicit ProcessApp(const std::string& endpoint) {
    config_.version = kVersion;
    config_.plugins["updater"]["endpoints"] = Json::array({endpoint});
    config_.plugins["updater"]["pubkey"] = QVL_TEST_PUBKEY;
  }
  void emit(std::string_view event, const Json& payload) override {
    if (event == kUpdateStateEvent) states.push_back(payload);
  }
  const config::AppConfig& config() const override { return config_; }
  Result<std::filesystem::path> executable_path() const override { return platform::executable_path(); }
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    work();
    done(std::nullopt);
  }
  Result<void> restart() override {
    auto executable = platform::executable_path();
    if (!executable) return fail(executable.error());
    return platform::restart_executable(*executable, platform::process_arguments());
  }
  void exit(int code) override { std::exit(code); }

  Json states = Json::array();

 private:
  config::AppConfig config_ = config::make_app_config();
};

}  // namespace

int main(int argc, char** argv) {
  if (version_switch_present(argc, argv)) {
    print_version(kVersion);
    return 0;
  }
  if (argc < 4) return 2;
  ProcessApp app(argv[1]);
  if (auto executable = app.executable_path()) platform::remove_leftover_update_files(*executable);
  SelfUpdateSettings settings = default_self_update_settings();
  settings.updater.allow_loopback_http = true;
  Json errors = Json::array();
  for (int run = 0; run < std::atoi(argv[3]); ++run) {
    auto ran = run_self_update(app, settings);
    errors.push_back(ran ? Json(nullptr) : Json(ran.error()));
  }
  Json report = {{"generation", TARGET_GENERATION},
                 {"arguments", platform::process_arguments()},
                 {"states", app.states},
                 {"errors", errors}};
  std::ofstream(argv[2]) << report.dump();
  return 0;
}
