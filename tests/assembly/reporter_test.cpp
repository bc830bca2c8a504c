// The progress reporter: two stores per tick (download part, then assembly
// part), only over a Processing state, ending when both totals are met or
// when told to stop.
#include <gtest/gtest.h>

#include <thread>

#include "app/memory_app.h"
#include "patcher/pipeline.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

class ReporterTest : public testing::Test {
 protected:
  // Each test gets its own counters, held through a shared pointer, so a test can set them through
  // sources_ before the reporter runs.
  void SetUp() override {
    app_ = std::make_unique<MemoryApp>("/nonexistent/qvl_launcher", "/nonexistent/appdata");
    sources_.counters = std::make_shared<PipelineCounters>();
  }
  // The payloads of the state events in the order they were recorded; the tests tell the first
  // store of a tick from the second by position.
  std::vector<Json> published() const {
    std::vector<Json> states;
    for (const auto& event : app_->events_named(kGameStateChanged)) states.push_back(event.payload);
    return states;
  }
  // The outer "phase" holds an object whose own "phase" names the step, beside the two progress
  // parts.
  static Json processing(Json download, Json assembly) {
    return Json{{"type", "Patching"},
                {"data", {{"phase", {{"phase", "Processing"}, {"download", download}, {"assembly", assembly}}}}}};
  }
  static Json download_part(std::uint64_t current, std::uint64_t total, double speed) {
    return Json{{"bytesCurrent", current}, {"bytesTotal", total}, {"bytesSaved", 0}, {"speed", speed}};
  }
  static Json assembly_part(std::uint64_t files, std::uint64_t files_total, std::uint64_t bytes, std::uint64_t bytes_total) {
    return Json{{"filesCurrent", files}, {"filesTotal", files_total}, {"bytesCurrent", bytes}, {"bytesTotal", bytes_total}};
  }

  std::unique_ptr<MemoryApp> app_;
  ProgressSources sources_;
  ReporterDone done_;
};

// With every total at zero the first tick already meets both, so the call returns although done_
// is never set. The two stores carry equal content and still count as two events.
TEST_F(ReporterTest, NothingToDoPublishesOneTickOfTwoStatesAndEnds) {
  set_game_state(*app_, Patching{Processing{DownloadProgress{0, 0, 0, 0}, AssemblyProgress{0, 0, 0, 0}}});
  // Drops the event of the setup above, so that only the reporter's own stores are counted.
  app_->clear_events();
  sources_.total_size = 0;

  progress_reporter(*app_, done_, sources_, 10ms);

  EXPECT_EQ(published(), (std::vector<Json>{processing(download_part(0, 0, 0.0), assembly_part(0, 0, 0, 0)),
                                            processing(download_part(0, 0, 0.0), assembly_part(0, 0, 0, 0))}));
}

TEST_F(ReporterTest, DownloadPartGoesFirstThenTheAssemblyPartOverIt) {
  // The assembly part starts at 0 of 3 files and 0 of 900 bytes, so a store that has not touched
  // it yet can be recognized.
  set_game_state(*app_, Patching{Processing{DownloadProgress{0, 500, 0, 0}, AssemblyProgress{0, 3, 0, 900}}});
  app_->clear_events();
  sources_.download_bytes = 500;
  sources_.files_total = 3;
  sources_.total_size = 900;
  sources_.counters->download_progress = 600;  // passed on as it is
  sources_.counters->assembled_bytes = 900;
  sources_.counters->files_done = 3;

  progress_reporter(*app_, done_, sources_, 10ms);

  auto states = published();
  ASSERT_EQ(states.size(), 2u);
  const Json& download = states[0]["data"]["phase"]["download"];
  EXPECT_EQ(download["bytesCurrent"], 600);
  EXPECT_EQ(download["bytesTotal"], 500);
  EXPECT_EQ(download["bytesSaved"], 0);
  // The speed depends on the time elapsed, so only its sign can be checked.
  EXPECT_GT(download["speed"].get<double>(), 0.0);
  EXPECT_EQ(states[0]["data"]["phase"]["assembly"], assembly_part(0, 3, 0, 900)) << "still the old part";
  // The second store keeps the download part of the first, speed included, and replaces only the
  // assembly part.
  EXPECT_EQ(states[1]["data"]["phase"]["download"], download);
  EXPECT_EQ(states[1]["data"]["phase"]["assembly"], assembly_part(3, 3, 900, 900));
}

TEST_F(ReporterTest, LeavesAnyOtherStateAlone) {
  set_game_state(*app_, Ready{"1.0.0"});
  app_->clear_events();
  progress_reporter(*app_, done_, sources_, 10ms);
  EXPECT_TRUE(published().empty());
}

TEST_F(ReporterTest, TicksUntilToldToStopWhileWorkRemains) {
  set_game_state(*app_, Patching{Processing{}});
  app_->clear_events();
  // One byte is wanted and no counter moves, so the totals are never met and only done_ can end
  // the thread.
  sources_.download_bytes = 1;
  std::thread reporter([&] { progress_reporter(*app_, done_, sources_, 5ms); });
  auto deadline = std::chrono::steady_clock::now() + 10s;  // a hang guard only
  while (published().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Six events are three ticks. This is an EXPECT so that the stop and the join below still run;
  // leaving the test with a joinable thread would terminate the program.
  EXPECT_GE(published().size(), 6u);
  done_.set();
  reporter.join();
  // Counted after the join, when no tick can be half published.
  EXPECT_EQ(published().size() % 2, 0u) << "a tick publishes both parts";
}

}  // namespace
}  // namespace qvl
