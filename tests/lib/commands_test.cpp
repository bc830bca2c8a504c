#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/memory_app.h"
#include "lib/commands.h"

namespace qvl {
namespace {

struct Dispatched {
  bool known;
  std::future<CommandReply> reply;
};

Dispatched dispatch(const App& app, std::string command, Json args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  bool known = command_dispatcher(Invocation{std::move(command), std::move(args), app,
                                             [promise](CommandReply r) { promise->set_value(std::move(r)); }});
  return {known, std::move(future)};
}

class CommandsTest : public ::testing::Test {
 protected:
  App app = std::make_shared<MemoryApp>("/nonexistent/qvl_launcher", "/nonexistent/data");

  CommandReply call(std::string command, Json args) {
    auto d = dispatch(app, std::move(command), std::move(args));
    EXPECT_TRUE(d.known);
    EXPECT_EQ(d.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return d.reply.get();
  }
};

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"Load_Database", "LOAD_DATABASE", "load_database ", "", "plugin:event|listen"}) {
    auto d = dispatch(app, name, Json::object());
    EXPECT_FALSE(d.known) << name;
  }
}

TEST_F(CommandsTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  const Case cases[] = {
      {"get_game_state", {{"slug", "qvl"}},
       "invalid args `checkVersion` for command `get_game_state`: command get_game_state missing required key checkVersion"},
      {"save_database", {{"remember", "true"}, {"username", "a"}, {"token", "b"}},
       "invalid args `remember` for command `save_database`: invalid type: string \"true\", expected a boolean"},
      // Only the first missing key in table order is named.
      {"save_database", Json::object(),
       "invalid args `remember` for command `save_database`: command save_database missing required key remember"},
      {"save_variable", {{"value", "x"}},
       "invalid args `variable` for command `save_variable`: command save_variable missing required key variable"},
      {"start_game", {{"slug", 5}, {"token", "t"}},
       "invalid args `slug` for command `start_game`: invalid type: integer `5`, expected a string"},
      {"start_game", {{"slug", nullptr}},
       "invalid args `slug` for command `start_game`: invalid type: null, expected a string"},
      {"start_game", {{"slug", {{"a", 1}}}},
       "invalid args `slug` for command `start_game`: invalid type: map, expected a string"},
      {"get_install_status", {{"Slug", "qvl"}, {"checkVersion", "1"}},
       "invalid args `slug` for command `get_install_status`: command get_install_status missing required key slug"},
      {"fetch_rss", {{"url", Json::array()}},
       "invalid args `url` for command `fetch_rss`: invalid type: sequence, expected a string"},
      {"patch", {{"slug", "qvl"}, {"version", "1"}, {"manifestUrl", "m"}, {"chunksUrl", "c"}},
       "invalid args `validate` for command `patch`: command patch missing required key validate"},
      {"patch", {{"slug", "qvl"}, {"version", 1.5}},
       "invalid args `version` for command `patch`: invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.error, c.expected);
  }
}

TEST_F(CommandsTest, ExtraKeysAreIgnored) {
  auto reply = call("is_game_running", {{"unused", 1}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json(false));
}

TEST_F(CommandsTest, PatchWithEmptySlugIsRejectedBeforeAnyJob) {
  auto reply = call("patch", {{"slug", ""}, {"version", "1"}, {"manifestUrl", "m"}, {"chunksUrl", "c"}, {"validate", true}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Game slug is empty");
  EXPECT_TRUE(std::static_pointer_cast<MemoryApp>(app)->events().empty());
}

}  // namespace
}  // namespace qvl
