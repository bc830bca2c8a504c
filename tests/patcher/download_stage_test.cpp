/*
 * Runs the download stage against HTTP servers on the loopback interface and checks what it leaves
 * behind: bundle files, ready marks, counters, printed text and errors. The fixture's helpers fill
 * the plan and the server's replies together, run() hands the plan to the stage along with the
 * shared counters, bundle state and cancel flag, and the tests then inspect those same objects.
 * Server threads record each requested id under a mutex and can hold one chosen reply back, which
 * lets a test decide what happens first. The last two tests call the ordering and id-shortening
 * functions directly, without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/console.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "patcher/download_stage.h"
#include "support/test_files.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The short first delay lets tests that use up all retries finish quickly, while the stall timeout
// stays far longer than the pauses the tests make on purpose.
DownloadStageSettings quick_settings() {
  DownloadStageSettings settings;
  settings.stall_timeout = 5s;
  settings.first_retry_delay = 5ms;
  return settings;
}

// A file that cannot be opened reads as an empty string, so comparing with a body that has content
// also catches a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An edition directory with its bundles directory, a bundle server and the
// run's shared records.
class DownloadStageTest : public testing::Test {
 protected:
  void SetUp() override {
    bundles_dir_ = (game_dir_ / ".bundles").string();
    fs::create_directories(bundles_dir_);
    // The handler runs on the server's threads. It records the id before it decides on a reply, so
    // requests that end in a 404 or are held back count too.
    http_.server().Get(R"(/chunks/([^/]+)\.bin)", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      std::string id = req.matches[1];
      {
        // Released before the wait below. If the lock were held there, requested() would block,
        // and the helper threads that watch it could never set the flag that ends the wait.
        std::lock_guard lock(mutex_);
        requested_.push_back(id);
      }
      if (id == slow_id_) {
        while (!release_slow_) std::this_thread::sleep_for(5ms);
      }
      auto found = bodies_.find(id);
      // An id that is in the plan but was not given a body gets a 404; the test of a failing
      // worker uses this.
      if (found == bodies_.end()) {
        res.status = 404;
        res.set_content("no such bundle", "text/plain");
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    http_.start();
  }
  void TearDown() override {
    // Must come first: a handler still holding back a reply would loop on, and stopping the server
    // could then wait for it without end. The workers are joined while the server is still up.
    release_slow_ = true;
    workers_.join_all();
    http_.stop();
  }

  // Adds a bundle to download, needed by `file_count` files.
  void add_download(const std::string& id, std::size_t file_count, std::size_t size) {
    // The letter depends on how many bodies exist, 'a' for the first and 'b' for the second, so
    // contents stored under the wrong id would be noticed.
    std::string body(size, static_cast<char>('a' + bodies_.size()));
    bodies_[id] = body;
    plan_.bundles_to_download.insert(id);
    // The length of this list decides the download order; the positions in it are placeholders,
    // all 0.
    plan_.bundle_files[id] = std::vector<ManifestPosition>(file_count, 0);
    plan_.bundle_sizes[id] = size;
    plan_.download_bytes += size;
  }

  // The worker group belongs to the fixture because the stage can return while its workers are
  // still running, as it does after a cancellation.
  Result<void> run(std::size_t worker_count) {
    return run_download_stage(plan_, bundles_dir_, http_.url("/chunks"), cancel_, counters_, shared_,
                              worker_count, workers_, quick_settings());
  }

  // Returns a copy taken under the lock, since server threads may still be adding ids.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  test::TempFolder folder_{"qvl_download"};
  fs::path game_dir_ = folder_.path();
  std::string bundles_dir_;
  test::LoopbackHttp http_;
  // Filled before the stage starts and then read by the server threads without a lock, so a test
  // must not change it during a run. The same goes for slow_id_.
  std::map<std::string, std::string> bodies_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
  std::string slow_id_;
  std::atomic<bool> release_slow_{false};
  PatchPlan plan_;
  // Declared before shared_, whose initializer uses it. The stage and the bundle state hold the
  // same flag, so storing true once reaches both.
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PipelineCounters> counters_ = std::make_shared<PipelineCounters>();
  std::shared_ptr<SharedBundleState> shared_ = std::make_shared<SharedBundleState>(cancel_);
  WorkerGroup workers_;
};

// With an empty download set the stage must return at once: no worker, no request, untouched
// counters, but the cached bundles marked ready so that assembly can use them.
TEST_F(DownloadStageTest, NothingToDownloadMarksCachedBundlesOnly) {
  plan_.cached_bundles = {"aaaa1111", "bbbb2222"};
  console::Capture capture;
  auto result = run(4);
  std::string printed = capture.out_text();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(printed,
            "Marked 2 cached bundles as available for assembly\n"
            "\n=== Phase 2: Bundle Download ===\n"
            "All bundles already cached - skipping download phase!\n");
  auto ready = shared_->ready_bundle_ids();
  // Sorted so that the check does not depend on the order in which the ids are returned.
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::string>{"aaaa1111", "bbbb2222"}));
  EXPECT_EQ(workers_.size(), 0u);
  EXPECT_EQ(counters_->downloaded_bytes.load(), 0u);
  EXPECT_EQ(counters_->download_progress.load(), 0u);
  EXPECT_TRUE(requested().empty());
}

TEST_F(DownloadStageTest, LeastSharedBundlesComeFirstAndEveryBundleIsStoredWhole) {
  add_download("five5555xx", 5, 2'000);
  add_download("one11111xx", 1, 3'000);
  // Large enough to show as 1 MB while the two others show as 0 MB, so the printed amounts can be
  // told apart.
  add_download("three333xx", 3, 1'500'000);
  console::Capture capture;
  auto result = run(1);
  std::string printed = capture.out_text();
  ASSERT_TRUE(result.ok()) << result.error();

  // With a single worker the request order is fixed. It is the reverse of what prioritized_bundles
  // returns: bundles needed by one file come first, as they complete files soonest.
  EXPECT_EQ(requested(), (std::vector<std::string>{"one11111xx", "three333xx", "five5555xx"}));
  EXPECT_EQ(printed.find("Marked "), std::string::npos);
  EXPECT_NE(printed.find("\n=== Phase 2: Bundle Download (Parallel) ===\n"
                         "Prioritized bundles: most-shared unlocks 5 files, least-shared unlocks 1 files\n"
                         "Downloading 3 bundles (1 MB) with 1 workers...\n"),
            std::string::npos)
      << printed;
  // The ids are ten characters long here and printed with eight, so these lines also cover the
  // shortening.
  EXPECT_NE(printed.find("  [Worker 0] Downloaded bundle one11111 (0 MB, 1/3 bundles)\n"), std::string::npos);
  EXPECT_NE(printed.find("  [Worker 0] Downloaded bundle three333 (1 MB, 2/3 bundles)\n"), std::string::npos);
  // The worker may already have fetched the next bundle when the stage stores
  // the first, so the running total on that line is 0 or 1 MB.
  EXPECT_TRUE(std::regex_search(printed, std::regex(
      "\n    Stored bundle one11111 to disk \\(1/3 bundles, [01] MB / 1 MB\\)\n")))
      << printed;
  // Time and rate vary between runs, so the pattern fixes just their format of two decimals and,
  // through the final $, that nothing is printed after this line.
  EXPECT_TRUE(std::regex_search(printed, std::regex(
      "Downloaded and stored 3 bundles in [0-9]+\\.[0-9]{2}s \\([0-9]+\\.[0-9]{2} bundles/sec\\)\n$")))
      << printed;

  for (const auto& [id, body] : bodies_) {
    EXPECT_EQ(read_file(fs::path(bundles_dir_) / (id + ".bin")), body) << id;
    EXPECT_TRUE(shared_->is_ready(id)) << id;
  }
  // No file with another extension, such as a partly written one, may remain after a successful
  // stage.
  for (const auto& entry : fs::directory_iterator(bundles_dir_)) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
  }
  EXPECT_EQ(counters_->downloaded_bytes.load(), 2'000u + 3'000u + 1'500'000u);
  // No reply broke off in this run, so nothing had to be taken back and the two counters must
  // agree.
  EXPECT_EQ(counters_->download_progress.load(), counters_->downloaded_bytes.load());
}

// Three of the four workers find no bundle to take. They must end without an error and without
// keeping the stage from returning.
TEST_F(DownloadStageTest, MoreWorkersThanBundlesAllEndWell) {
  add_download("only0000", 2, 10);
  console::Capture capture;
  auto result = run(4);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(workers_.size(), 4u);
  EXPECT_TRUE(shared_->is_ready("only0000"));
}

TEST_F(DownloadStageTest, FailedWorkerIsReportedAfterTheOthersFinish) {
  add_download("good0001", 1, 100);
  add_download("good0002", 1, 100);
  add_download("slowgood", 1, 100);
  plan_.bundles_to_download.insert("missing1");  // the server answers 404
  // Three files against one for the others: the most shared bundle is taken last, so one worker is
  // held by slowgood while the other works through the rest and then fails.
  plan_.bundle_files["missing1"] = {0, 0, 0};     // taken last, after the others started
  slow_id_ = "slowgood";
  std::thread releaser([this] {
    // Let the slow download finish only after the failing one has given up.
    auto missing_requests = [this] {
      auto ids = requested();
      return std::count(ids.begin(), ids.end(), std::string("missing1"));
    };
    // The first attempt plus three retries make four requests, in line with the "after 3 retries"
    // in the expected error.
    while (missing_requests() < 4) {
      std::this_thread::sleep_for(2ms);
    }
    // Leaves the stage time to notice the failure while slowgood is still open. A stage that
    // returned at the first error would then do so without storing slowgood, and the checks below
    // would fail.
    std::this_thread::sleep_for(50ms);
    release_slow_ = true;
  });
  console::Capture capture;
  auto result = run(2);
  std::string printed = capture.out_text();
  releaser.join();
  ASSERT_FALSE(result.ok());
  // Which of the two workers meets the missing bundle depends on timing, hence [01].
  EXPECT_TRUE(std::regex_match(result.error(), std::regex(
      "Download worker [01] failed: Failed to read bytes after 3 retries: HTTP status 404 Not Found")))
      << result.error();
  // Bundles that did arrive must be stored and marked ready in spite of the failure.
  for (const char* id : {"good0001", "good0002", "slowgood"}) {
    EXPECT_TRUE(shared_->is_ready(id)) << id;
    EXPECT_TRUE(fs::exists(fs::path(bundles_dir_) / (std::string(id) + ".bin"))) << id;
  }
  EXPECT_NE(printed.find("Stored bundle slowgood"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(bundles_dir_) / "missing1.bin"));
  EXPECT_FALSE(shared_->is_ready("missing1"));
  // Assembly workers waiting for the missing bundle are let go.
  EXPECT_EQ(shared_->wait_for_bundles({"missing1"}, 10ms), BundleWait::DownloadsFailed);
}

TEST_F(DownloadStageTest, CancellationEndsTheStageWithinAPollAndWorkersStopSoonAfter) {
  add_download("slowslow", 1, 100);
  slow_id_ = "slowslow";
  // Waits until the server has seen the request, so the cancellation strikes in the middle of a
  // download and not before it.
  std::thread canceller([this] {
    while (requested().empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel_->store(true);
  });
  console::Capture capture;
  auto result = run(2);
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Operation cancelled");
  EXPECT_EQ(result.error_kind(), ErrorKind::Cancelled);
  workers_.join_all();
  // The server is still holding the reply at this point, so the workers cannot have ended by
  // receiving it. Three seconds is also less than the five-second stall timeout, which leaves the
  // cancel flag as what stopped them.
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 3s);
  EXPECT_FALSE(fs::exists(fs::path(bundles_dir_) / "slowslow.bin"));
  EXPECT_EQ(shared_->wait_for_bundles({"slowslow"}, 10ms), BundleWait::Cancelled);
}

// A bundle whose first reply breaks off in the middle of its body, then comes
// whole: the bytes of the broken reply are taken back, so the progress never
// passes the download total and ends equal to it.
TEST_F(DownloadStageTest, ProgressOfABundleRetriedMidBodyNeverPassesTheTotal) {
  const std::string body(300'000, 'r');
  // The first reply announces 300,000 bytes but carries 200,000. If those were not taken back, the
  // progress would end at 500,000 instead of 300,000.
  testing_support::ScriptedServer server({testing_support::http_reply(200, "OK", body.substr(0, 200'000), body.size()),
                                          testing_support::http_reply(200, "OK", body)});
  plan_.bundles_to_download.insert("retried1");
  plan_.bundle_files["retried1"] = {0};
  plan_.bundle_sizes["retried1"] = body.size();
  plan_.download_bytes = body.size();
  std::atomic<bool> stage_ended{false};
  // A plain integer is enough: the watcher alone writes it, and the test reads it after joining
  // that thread.
  std::uint64_t highest = 0;
  std::thread watcher([&] {
    while (!stage_ended) {
      highest = std::max(highest, counters_->download_progress.load());
      std::this_thread::yield();
    }
  });
  console::Capture capture;
  // Called directly and not through run(), which would send the requests to the fixture's own
  // server.
  auto result = run_download_stage(plan_, bundles_dir_, server.url("/chunks"), cancel_, counters_, shared_, 1,
                                   workers_, quick_settings());
  std::string printed = capture.out_text();
  stage_ended = true;
  watcher.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(server.requests(), 2);
  EXPECT_NE(printed.find("Failed to read bytes from "), std::string::npos) << printed;
  EXPECT_LE(highest, plan_.download_bytes);
  EXPECT_EQ(counters_->download_progress.load(), plan_.download_bytes);
  EXPECT_EQ(read_file(fs::path(bundles_dir_) / "retried1.bin"), body);
}

TEST_F(DownloadStageTest, UnwritableBundlesDirectoryFailsTheStage) {
  add_download("abcdefgh12", 1, 100);
  // The download itself succeeds, so the error has to come from writing the file. Error 2 is the
  // system's "no such file or directory".
  fs::remove_all(bundles_dir_);
  console::Capture capture;
  auto result = run(1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Failed to write bundle abcdefgh12 to disk: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
  EXPECT_FALSE(shared_->is_ready("abcdefgh12"));
}

// What is stored of a bundle is what the plan reads from it: a reply short of
// that fails the stage, naming the bundle and the first file that needs it,
// and leaves nothing under the bundle's name; of a longer one only the
// needed bytes are kept.
TEST_F(DownloadStageTest, BundlesAreStoredOnlyWithEveryByteThePlanNeeds) {
  struct Case {
    const char* name;
    std::size_t served;
    std::uint64_t needed;
    bool stored;
  };
  const Case cases[] = {
      {"exactly the needed bytes", 300, 300, true},
      {"longer than needed", 300, 200, true},
      {"one byte short", 300, 301, false},
  };
  for (const auto& c : cases) {
    // All cases use the same bundle id, so plan, ready marks and directory start afresh; a file or
    // mark left by an earlier case would pass for the result of this one.
    plan_ = PatchPlan{};
    shared_ = std::make_shared<SharedBundleState>(cancel_);
    fs::remove_all(bundles_dir_);
    fs::create_directories(bundles_dir_);
    add_download("sized0001", 1, c.served);
    // Replaces the size set by add_download, so that what the plan needs and what the server sends
    // can differ.
    plan_.bundle_sizes["sized0001"] = c.needed;
    // The positions 2 and 5 differ from the places 0 and 1 in this list, so the error can name
    // a/first.pak only if the file is looked up by position.
    plan_.files = {FileTask{{"a/first.pak", "", {}}, "", 2, 0}, FileTask{{"b/second.pak", "", {}}, "", 5, 0}};
    plan_.bundle_files["sized0001"] = {2, 5};
    // A group for each case, joined before the results are checked, so no worker from one case
    // runs into the reset of the next.
    WorkerGroup workers;
    console::Capture capture;
    auto result = run_download_stage(plan_, bundles_dir_, http_.url("/chunks"), cancel_, counters_, shared_, 1,
                                     workers, quick_settings());
    workers.join_all();
    fs::path stored = fs::path(bundles_dir_) / "sized0001.bin";
    EXPECT_EQ(result.ok(), c.stored) << c.name;
    EXPECT_EQ(shared_->is_ready("sized0001"), c.stored) << c.name;
    EXPECT_EQ(fs::exists(stored), c.stored) << c.name;
    if (c.stored) {
      // When 300 bytes are served and 200 needed, the stored file must be the first 200 bytes of
      // the body.
      EXPECT_EQ(read_file(stored), bodies_["sized0001"].substr(0, c.needed)) << c.name;
    } else {
      EXPECT_EQ(result.error(), "Download worker 0 failed: Failed to read bytes after 3 retries: "
                                "the reply announces 300 bytes, fewer than the 301 needed "
                                "(bundle sized0001, file a/first.pak)");
    }
  }
}

TEST(PrioritizedBundles, SortsByFileCountLargestFirstKeepingSetOrderForTies) {
  PatchPlan plan;
  for (const char* id : {"a", "b", "c", "d", "e"}) plan.bundles_to_download.insert(id);
  // Counts of 3 for c, 2 for a and b, and 0 for d and e: an empty list and a missing entry must
  // rank the same.
  plan.bundle_files = {{"a", {1, 2}}, {"b", {1, 2}}, {"c", {1, 2, 3}}, {"d", {}}};  // e: no entry
  // The order is read from the set itself, so the test does not assume that it is alphabetical.
  // Among bundles with equal counts the result must follow this order.
  std::vector<std::string> set_order(plan.bundles_to_download.begin(), plan.bundles_to_download.end());
  auto ids = prioritized_bundles(plan);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "c");
  auto position = [&](const std::string& id) {
    return std::find(set_order.begin(), set_order.end(), id) - set_order.begin();
  };
  using Ids = std::vector<std::string>;
  Ids twos = position("a") < position("b") ? Ids{"a", "b"} : Ids{"b", "a"};
  Ids zeros = position("d") < position("e") ? Ids{"d", "e"} : Ids{"e", "d"};
  // c holds place 0, the pair with two files places 1 and 2, and the pair with none places 3 and
  // 4.
  EXPECT_EQ(Ids(ids.begin() + 1, ids.begin() + 3), twos);
  EXPECT_EQ(Ids(ids.begin() + 3, ids.end()), zeros);
}

// An id of 16 characters is cut to its first 8, and one of 3 comes back unchanged, without padding
// or an out-of-range error.
TEST(ShortBundleId, ShowsTheFirstEightCharactersOrAShorterIdWhole) {
  EXPECT_EQ(short_bundle_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_bundle_id("abc"), "abc");
}

}  // namespace
}  // namespace qvl
