// A small stand-in launcher for the install test, built twice. Generation 1
// runs one whole self-update against the feed its first argument names: the
// feed offers generation 2, which replaces this executable and is started
// with the same arguments. Generation 2 writes what it was started with
// (its generation and its arguments, as JSON) to the file its second argument
// names.
//   install_target FEED_ENDPOINT REPORT_FILE [ARGUMENTS...]
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/app_handle.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "updater/self_update.h"

namespace {

using namespace qvl;

// The running program as the application: nobody listens to its events, and
// a restart replaces this process.
class ProcessApp final : public AppHandle {
 public:
  explicit ProcessApp(const std::string& endpoint) : executable_at_start_(platform::executable_path()) {
    config_.plugins["updater"]["endpoints"] = Json::array({endpoint});
    config_.plugins["updater"]["pubkey"] = QVL_TEST_PUBKEY;
  }
  void emit(std::string_view, const Json&) override {}
  const config::AppConfig& config() const override { return config_; }
  Result<std::filesystem::path> executable_path() const override { return platform::executable_path(); }
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    work();
    done(std::nullopt);
  }
  Result<void> restart() override {
    if (!executable_at_start_) return fail(executable_at_start_.error());
    return platform::restart_executable(*executable_at_start_, platform::process_arguments());
  }
  void exit(int code) override { std::exit(code); }

 private:
  config::AppConfig config_ = config::make_app_config();
  Result<std::filesystem::path> executable_at_start_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (TARGET_GENERATION == 2) {
    Json report = {{"generation", TARGET_GENERATION}, {"arguments", platform::process_arguments()}};
    std::ofstream(argv[2]) << report.dump();
    return 0;
  }
  ProcessApp app(argv[1]);
  SelfUpdateSettings settings = default_self_update_settings();
  settings.updater.allow_loopback_http = true;
  auto ran = run_self_update(app, settings);
  std::fprintf(stderr, "generation %d is still running: %s\n", TARGET_GENERATION,
               ran ? "the run did not restart it" : ran.error().c_str());
  return 1;
}
