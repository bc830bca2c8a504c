#include "game_state/game_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/memory_app.h"
#include "common/console.h"
#include "settings/settings.h"
#include "settings/test_support.h"

namespace qvl {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(GameStateJson, EveryVariantHasItsExactCompactForm) {
  struct Case {
    GameState state;
    const char* json;
  };
  const Case cases[] = {
      {NotInstalled{}, R"({"type":"NotInstalled"})"},
      {Ready{"1.2.0"}, R"({"type":"Ready","data":{"version":"1.2.0"}})"},
      {Ready{"\"q\"\n\\ é"}, R"({"type":"Ready","data":{"version":"\"q\"\n\\ é"}})"},
      {Patching{Scanning{FetchingManifest{}}},
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"FetchingManifest"}}}})"},
      {Patching{Scanning{ValidatingFiles{3, kMaxU64}}},
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"ValidatingFiles","files_checked":3,"files_total":18446744073709551615}}}})"},
      {Patching{Scanning{PlanningWork{}}},
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"PlanningWork"}}}})"},
      {Patching{Processing{{kMaxU64, 9007199254740993ULL, 0, 1536.25}, {1, 2, 3, kMaxU64}}},
       R"({"type":"Patching","data":{"phase":{"phase":"Processing","download":{"bytesCurrent":18446744073709551615,"bytesTotal":9007199254740993,"bytesSaved":0,"speed":1536.25},"assembly":{"filesCurrent":1,"filesTotal":2,"bytesCurrent":3,"bytesTotal":18446744073709551615}}}})"},
      {Patching{Cancelling{}}, R"({"type":"Patching","data":{"phase":{"phase":"Cancelling"}}})"},
      {ErrorState{"Failed to load manifest: boom", true},
       R"({"type":"Error","data":{"message":"Failed to load manifest: boom","can_retry":true}})"},
      {ErrorState{"x", false}, R"({"type":"Error","data":{"message":"x","can_retry":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.state).dump(), c.json);
}

TEST(GameStateJson, SpeedIsNullOnlyWhenNotFinite) {
  struct Case {
    double speed;
    const char* json;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1048576.5, "1048576.5"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    auto json = to_json(DownloadProgress{1, 2, 3, c.speed});
    EXPECT_EQ(json["speed"].dump(), c.json) << c.speed;
    if (std::isfinite(c.speed)) {
      EXPECT_EQ(Json::parse(json.dump())["speed"].get<double>(), c.speed);
    }
  }
}

TEST(GameStateStore, NoStateBeforeTheFirstStore) {
  // In a fresh process, so that no other test's store is seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(current_game_state().has_value() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

// An application handle whose emit reads the store, as a page answering the
// event with get_game_state would: it deadlocks if the store's lock is held.
class ReadingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    auto now = current_game_state();
    seen.push_back({std::string(event), payload, now ? to_json(*now) : Json()});
  }
  Result<std::filesystem::path> executable_path() const override { return fail("none"); }
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    work();
    done(std::nullopt);
  }
  const config::AppConfig& config() const override { return config_; }
  Result<void> restart() override { return fail("none"); }
  void exit(int) override {}
  config::AppConfig config_ = MemoryApp::offline_config();
  struct Seen {
    std::string event;
    Json payload;
    Json stored;
  };
  std::vector<Seen> seen;
};

TEST(GameStateStore, StoresThenEmitsOutsideTheLockEveryTime) {
  ReadingApp app;
  GameState ready = Ready{"2.0.0"};
  set_game_state(app, ready);
  set_game_state(app, ready);
  ASSERT_EQ(app.seen.size(), 2u);  // the same state twice is emitted twice
  for (const auto& s : app.seen) {
    EXPECT_EQ(s.event, "game_state_changed");
    EXPECT_EQ(s.payload.dump(), R"({"type":"Ready","data":{"version":"2.0.0"}})");
    EXPECT_EQ(s.stored, s.payload);
  }
  auto current = current_game_state();
  ASSERT_TRUE(current);
  EXPECT_EQ(to_json(*current), to_json(ready));
}

TEST(GameStateStore, FailedEmissionKeepsTheStoredState) {
  struct ThrowingApp final : AppHandle {
    void emit(std::string_view, const Json&) override { throw std::runtime_error("window gone"); }
    Result<std::filesystem::path> executable_path() const override { return fail("none"); }
    Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
    void spawn(std::function<void()>) override {}
    void spawn_blocking(std::function<void()>, BlockingDone) override {}
    const config::AppConfig& config() const override { return config_; }
    Result<void> restart() override { return fail("none"); }
    void exit(int) override {}
    config::AppConfig config_ = MemoryApp::offline_config();
  } app;
  EXPECT_NO_THROW(set_game_state(app, ErrorState{"kept", true}));
  EXPECT_EQ(to_json(current_game_state().value()).dump(), R"({"type":"Error","data":{"message":"kept","can_retry":true}})");
}

TEST(GameStateStore, ResetEmitsCancellingThenTheRestingState) {
  test::temp_root();
  struct Case {
    const char* slug;
    std::optional<std::string> stored;
    const char* target;
    const char* resting;
  };
  const Case cases[] = {
      {"reset_none", std::nullopt, "1.0.0", R"({"type":"NotInstalled"})"},
      {"reset_empty", "", "1.0.0", R"({"type":"NotInstalled"})"},
      {"reset_same", "1.0.0", "1.0.0", R"({"type":"NotInstalled"})"},
      {"reset_older", "0.9.0", "1.0.0", R"({"type":"Ready","data":{"version":"0.9.0"}})"},
      {"reset_case", "1.0.0-RC", "1.0.0-rc", R"({"type":"Ready","data":{"version":"1.0.0-RC"}})"},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(set_game_version(c.slug, *c.stored));
    }
    auto app = std::make_shared<MemoryApp>("/nonexistent/qvl_launcher", test::temp_root().app_data());
    reset_game_state(*app, c.slug, c.target);
    auto events = app->events();
    ASSERT_EQ(events.size(), 2u) << c.slug;
    EXPECT_EQ(events[0].name, "game_state_changed");
    EXPECT_EQ(events[0].payload.dump(), R"({"type":"Patching","data":{"phase":{"phase":"Cancelling"}}})");
    EXPECT_EQ(events[1].name, "game_state_changed");
    EXPECT_EQ(events[1].payload.dump(), c.resting) << c.slug;
    EXPECT_EQ(to_json(current_game_state().value()).dump(), c.resting);
  }
}

TEST(CancelFlag, CancelPatchSaysWhetherACancellationIsAlreadyUnderWay) {
  auto flag = cancel_flag();
  flag->store(false);  // as a starting patch job does
  console::Capture capture;
  cancel_patch();
  cancel_patch();
  std::string printed = capture.out_text();
  EXPECT_EQ(printed, "Cancellation requested\nCancellation already in progress, please wait...\n");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(cancel_flag(), flag);  // one shared flag

  flag->store(false);
  console::Capture capture_after_reset;
  cancel_patch();
  EXPECT_EQ(capture_after_reset.out_text(), "Cancellation requested\n");
}

}  // namespace
}  // namespace qvl
