// The real launcher, started by WebKitWebDriver on a private display: it
// prints its application-data directory, opens window "main" at 970 x 700
// with its title, the page's script runs, and calls through the page's bridge
// reach the command dispatcher and come back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "virtual_display.h"
#include "support/loopback.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the launcher from outside, as a WebDriver client would. The fixture starts a driver
// process per test, waits until it answers over HTTP, then asks it for a session, which launches
// the binary. Page scripts and bridge calls travel as JSON posts through that session, while the
// window size and the start-up output are checked separately through xwininfo and the log file.
// The display object is registered during static initialisation, so googletest, which owns it,
// sets it up before the first driver starts and inherits the environment.
[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new qvl::testing::VirtualDisplay);

using test::free_loopback_port;

using test::read_bytes;

// Collects standard output only and ignores the exit status. A pipe that can't be opened gives an
// empty string, so callers must check the text itself.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A WebKitWebDriver process with its output in a file, and a session on it.
class LauncherSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the driver's start: the environment is copied at spawn, and the launcher gets
    // its data folder from there.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    port_ = free_loopback_port();
    start_driver();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60s);
    bool ready = false;
    // 600 tries with 100 ms pauses allow about a minute; a refused connection just counts as not
    // ready.
    for (int tries = 0; tries < 600 && !ready; ++tries) {  // a hang guard: a loaded machine starts it slowly
      auto status = client_->Get("/status");
      ready = status && status->status == 200;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << "WebKitWebDriver did not answer";
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", QVL_LAUNCHER_PATH}, {"args", Json::array({"--automation", "--eqkxzs-iofwbp"})}}}}}}}};
    auto created = post("/session", capabilities);
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    session_ = created["value"]["sessionId"].get<std::string>();
  }

  // Runs even after a failed SetUp, hence both guards. The session is deleted while the driver
  // still lives to carry out the request. An unset driver_ is -1, which kill would take as every
  // process it may signal.
  void TearDown() override {
    if (!session_.empty()) client_->Delete("/session/" + session_);
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
    }
  }

  void start_driver() {
    std::string port_arg = "--port=" + std::to_string(port_);
    std::string log = (dir_ / "launcher.log").string();
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), port_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order, so standard error is duplicated after descriptor 1 already points
    // at the log; both streams then share one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawnp(&driver_, "WebKitWebDriver", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "WebKitWebDriver could not be started";
  }

  // Failures come back as an object without "value", so callers that index it get null and fail on
  // their comparison instead of crashing.
  Json post(const std::string& path, const Json& body) {
    auto response = client_->Post(path, body.dump(), "application/json");
    if (!response) return Json{{"transport error", httplib::to_string(response.error())}};
    Json parsed = Json::parse(response->body, nullptr, false);
    return parsed.is_discarded() ? Json{{"bad body", response->body}} : parsed;
  }

  // Runs `script` in the page; its value.
  Json execute(const std::string& script) {
    return post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", Json::array()}})["value"];
  }
  // Runs `script` in the page; it ends by calling `done(value)`.
  Json execute_async(const std::string& script) {
    // WebDriver passes its completion callback as the last script argument.
    std::string body = "const done = arguments[arguments.length - 1];\n" + script;
    return post("/session/" + session_ + "/execute/async", {{"script", body}, {"args", Json::array()}})["value"];
  }
  // Dumping the command as JSON quotes it for the script. Either outcome settles the call, as
  // {"ok": ...} or {"error": ...}.
  Json invoke(const std::string& command, const Json& args) {
    return execute_async("window.__shell.invoke(" + Json(command).dump() + ", " + args.dump() +
                         ").then((ok) => done({ ok }), (error) => done({ error }));");
  }

  test::TempFolder folder_{"qvl-smoke"};
  // Initialised from folder_, so it must stay declared after it.
  fs::path dir_ = folder_.path();
  int port_ = 0;
  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

TEST_F(LauncherSession, OpensTheWindowRunsThePageAndAnswersCommands) {
  EXPECT_EQ(execute("return [window.innerWidth, window.innerHeight];"), Json::array({970, 700}));

  // The page's start-up has had its saved settings answered, and with no
  // saved sign-in it shows the login screen.
  Json screen;
  for (int tries = 0; tries < 1200; ++tries) {  // a hang guard, as above
    screen = execute(
        "const settled = document.querySelector('[data-startup=\"settled\"] [data-screen]');"
        "return settled && settled.dataset.screen;");
    // The script yields null until a screen exists inside the settled element, so only a string
    // ends the wait.
    if (screen.is_string()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(screen, "LoginScreen");

  auto machine_id = invoke("get_machine_id", Json::object());
  ASSERT_TRUE(machine_id.contains("ok")) << machine_id.dump();
  EXPECT_TRUE(machine_id["ok"].is_string());
  EXPECT_EQ(invoke("no_such_command", Json::object()), (Json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("save_variable", {{"variable", "current_game"}}),
            (Json{{"error", "invalid args `value` for command `save_variable`: command save_variable missing "
                            "required key value"}}));

  std::string windows = command_output("xwininfo -root -tree");
  auto line_start = windows.find("\"Quorvale Launcher\"");
  ASSERT_NE(line_start, std::string::npos) << windows;
  // Cut to this window's own line, so that another window's geometry can't satisfy the check
  // below.
  std::string line = windows.substr(line_start, windows.find('\n', line_start) - line_start);
  EXPECT_NE(line.find(" 970x700+"), std::string::npos) << line;

  std::string expected_line = "App data directory: \"" + (dir_ / "data" / "com.quorvale.launcher").string() + "\"\n";
  EXPECT_NE(read_bytes(dir_ / "launcher.log").find(expected_line), std::string::npos) << read_bytes(dir_ / "launcher.log");
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "com.quorvale.launcher"));
}

}  // namespace
}  // namespace qvl
