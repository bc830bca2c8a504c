// Each module's commands through the dispatcher: the arguments reach the
// module's function and its result comes back as the reply. The functions'
// own behaviour is tested beside their modules, which link without this one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/memory_app.h"
#include "common/console.h"
#include "game_state/game_state.h"
#include "lib/commands.h"
#include "machine_id/machine_id.h"
#include "settings/test_support.h"
#include "support/loopback.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using test::launcher_db_path;
using test::temp_root;

CommandReply call_command(const App& app, std::string command, Json args,
                          std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  bool known = command_dispatcher(Invocation{std::move(command), std::move(args), app,
                                             [promise](CommandReply r) { promise->set_value(std::move(r)); }});
  EXPECT_TRUE(known);
  if (!known || future.wait_for(limit) != std::future_status::ready) return CommandReply::rejection("no reply");
  return future.get();
}

// A second connection to launcher.db that holds it locked, as another
// program would.
class DatabaseLock {
 public:
  DatabaseLock() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(launcher_db_path().c_str(), &raw), SQLITE_OK);
    db_.reset(raw);
    EXPECT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~DatabaseLock() { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

class ModuleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_root();
    std::filesystem::remove(launcher_db_path());
  }
  App app = std::make_shared<MemoryApp>(temp_root().root() / "qvl_launcher", temp_root().app_data());
};

TEST_F(ModuleCommandsTest, SettingsCommands) {
  auto loaded = call_command(app, "load_database", Json::object());
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value.dump(), R"({"remember":false,"username":"","token":"","current_game":"qvl"})");

  auto saved = call_command(app, "save_database", {{"remember", true}, {"username", "u"}, {"token", "t'x"}});
  ASSERT_TRUE(saved.ok);
  EXPECT_TRUE(saved.value.is_null());
  auto variable = call_command(app, "save_variable", {{"variable", "current_game"}, {"value", "qvl_dev"}});
  ASSERT_TRUE(variable.ok);
  EXPECT_TRUE(variable.value.is_null());

  loaded = call_command(app, "load_database", Json::object());
  EXPECT_EQ(loaded.value.dump(), R"({"remember":true,"username":"u","token":"t'x","current_game":"qvl_dev"})");

  CommandReply rejected;
  {
    DatabaseLock lock;
    rejected = call_command(app, "save_variable", {{"variable", "remember"}, {"value", "false"}});
  }
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.error, "database is locked (code 5)");
}

TEST_F(ModuleCommandsTest, CancelPatchRepliesNullAndLeavesTheGameStateAlone) {
  auto memory_app = std::static_pointer_cast<MemoryApp>(app);
  set_game_state(*app, Patching{Scanning{PlanningWork{}}});
  memory_app->clear_events();
  cancel_flag()->store(false);
  console::Capture capture;
  auto reply = call_command(app, "cancel_patch", Json::object());
  EXPECT_EQ(capture.out_text(), "Cancellation requested\n");
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_TRUE(cancel_flag()->load());
  EXPECT_TRUE(memory_app->events().empty());
  EXPECT_TRUE(std::holds_alternative<Patching>(current_game_state().value()));
}

TEST_F(ModuleCommandsTest, EditionCommands) {
  auto refused = call_command(app, "start_game", {{"slug", "a/b"}, {"token", "t"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Invalid game slug: a/b");

  auto status = call_command(app, "get_install_status", {{"slug", "qvl"}, {"checkVersion", "1.0.0"}});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value, Json("NOT_INSTALL"));

  set_game_state(*app, Patching{Cancelling{}});
  auto state = call_command(app, "get_game_state", {{"slug", "qvl"}, {"checkVersion", ""}});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value.dump(), R"({"type":"Patching","data":{"phase":{"phase":"Cancelling"}}})");

  console::Capture check_capture;
  auto checked = call_command(app, "check_for_updates", Json::object());
  EXPECT_EQ(check_capture.out_text(), "Skipping update check - game patching in progress\n");
  EXPECT_TRUE(checked.ok);
  EXPECT_TRUE(checked.value.is_null());
}

TEST_F(ModuleCommandsTest, GetMachineId) {
  auto reply = call_command(app, "get_machine_id", Json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json(get_machine_id()));
}

TEST(FeedCommand, AnswersThroughTheDispatcher) {
  test::LoopbackHttp server;
  server.server().set_keep_alive_max_count(1);
  server.server().Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>\xE9</title>", "application/rss+xml; charset=latin1");
  });
  server.start();
  App app = std::make_shared<MemoryApp>("/nonexistent/qvl_launcher", "/nonexistent/data");
  CommandReply reply = call_command(app, "fetch_rss", {{"url", server.url("/feed")}}, std::chrono::seconds(15));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json("<title>\xC3\xA9</title>"));

  CommandReply refused = call_command(app, "fetch_rss", {{"url", "file:///etc/hostname"}}, std::chrono::seconds(15));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.empty());

  // A finished task may still hold the handle for a moment; were its worker
  // to drop the last one, the runtime would be joined from its own thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (app.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace qvl
