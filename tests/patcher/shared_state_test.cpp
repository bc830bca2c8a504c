/*
 * Runs the patcher's cross-thread pieces under real threads: bundle readiness, the cache of opened
 * mappings, a bounded channel and a group of workers. Each test builds its own object, lets
 * threads act on it, and joins them before reading plain variables they wrote; values touched
 * while threads still run are atomic. The sleeps only make the interesting overlap likely, and the
 * expected results do not depend on who gets there first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "patcher/bounded_channel.h"
#include "patcher/shared_state.h"
#include "patcher/worker_group.h"
#include "support/eventually.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// An in-memory mapping, so the cache can be tested without files. The span points into `data` and
// is valid only while the mapping lives.
struct FixedMapping : BundleMapping {
  std::vector<std::uint8_t> data{1, 2, 3};
  std::span<const std::uint8_t> bytes() const override { return data; }
};

TEST(SharedBundleState, WaitersSeeBundlesAnnouncedLaterAndRepeatedInsertsChangeNothing) {
  auto shared = std::make_shared<SharedBundleState>(fresh_flag());
  // Starts at a value the test does not expect, so the check passes only if the waiter really
  // stored AllReady.
  std::atomic<BundleWait> outcome{BundleWait::Cancelled};
  std::thread waiter([&] { outcome = shared->wait_for_bundles({"a", "b"}, 1s); });
  std::this_thread::sleep_for(20ms);
  shared->mark_bundle_ready("b");
  // The second "b" must leave no trace: a duplicate would show up below as {"a", "b", "b"}.
  shared->mark_bundle_ready("b");
  shared->mark_bundle_ready("a");
  waiter.join();
  EXPECT_EQ(outcome.load(), BundleWait::AllReady);
  auto ids = shared->ready_bundle_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(SharedBundleState, WaitsEndOnCancellationOrFailedDownloads) {
  struct Case {
    bool cancel;
    BundleWait expected;
  };
  for (const auto& c : {Case{true, BundleWait::Cancelled}, Case{false, BundleWait::DownloadsFailed}}) {
    auto cancel = fresh_flag();
    SharedBundleState shared(cancel);
    shared.mark_bundle_ready("present");
    auto started = std::chrono::steady_clock::now();
    std::thread trigger([&] {
      std::this_thread::sleep_for(30ms);
      if (c.cancel) {
        cancel->store(true);  // no wake-up: the waiter's own time limit must catch it
      } else {
        shared.mark_downloads_failed();
      }
    });
    // "never" is not marked by anyone, so only the trigger, at about 30 ms, can give the expected
    // outcome.
    BundleWait outcome = shared.wait_for_bundles({"present", "never"}, 50ms);
    trigger.join();
    EXPECT_EQ(outcome, c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // a hang guard only
    // Bundles already present are still reported ready after a failure.
    EXPECT_EQ(shared.wait_for_bundles({"present"}, 50ms), BundleWait::AllReady);
  }
}

TEST(SharedBundleState, MappingCacheOpensEachBundleOnce) {
  SharedBundleState shared(fresh_flag());
  std::atomic<int> opened{0};
  auto opener = [&]() -> Result<std::shared_ptr<const BundleMapping>> {
    opened += 1;
    // Keeps the first opening in progress while other threads ask for "a"; a cache that let them
    // open it too would count more than 1.
    std::this_thread::sleep_for(5ms);
    return std::shared_ptr<const BundleMapping>(std::make_shared<FixedMapping>());
  };
  std::vector<std::thread> workers;
  // Sized before the threads write, and each thread fills only its own slot, so no lock is needed.
  std::vector<const BundleMapping*> seen(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] { seen[i] = shared.mapping_for("a", opener)->get(); });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(opened.load(), 1);
  for (auto* mapping : seen) EXPECT_EQ(mapping, seen[0]);
  auto failed = shared.mapping_for("b", [] () -> Result<std::shared_ptr<const BundleMapping>> {
    return fail("Failed to mmap bundle b: no");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to mmap bundle b: no");
  // Only "a" is counted: the failed opening of "b" must not leave an entry.
  EXPECT_EQ(shared.cached_mapping_count(), 1u);
  shared.drop_mapping("a");
  EXPECT_EQ(shared.cached_mapping(std::string("a")), nullptr);
}

// The receiver counts an item as taken before it asks for it, so whenever a
// send returns, at most the capacity lies beyond what was taken; a send that
// did not wait while the channel was full would run ahead of that.
TEST(BoundedChannel, SendersWaitWhileFullAndReceiverSeesDisconnection) {
  constexpr int kCapacity = 2;
  auto [sender, receiver] = BoundedChannel<int>::open(kCapacity);
  std::atomic<int> sent{0}, taken{0}, ran_ahead{0};
  std::thread producer([&, s = sender.clone()]() mutable {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(s.send(i).ok());
      // With nothing taken yet, a third send that returned would make 3 > 0 + 2 and be counted.
      if (++sent > taken + kCapacity) ++ran_ahead;
    }
  });
  // Leaves the producer's clone as the only sender, so the channel disconnects when that thread
  // ends and the loop below can stop.
  sender.release();
  // Two sends with nothing received fill the channel, so the producer meets a full one before
  // receiving starts.
  ASSERT_TRUE(test::eventually([&] { return sent >= kCapacity; }));
  std::vector<int> received;
  int item = 0;
  for (;;) {
    ++taken;
    auto got = receiver.receive_for(item, 1s);
    if (got == BoundedChannel<int>::Received::Disconnected) break;
    ASSERT_EQ(got, BoundedChannel<int>::Received::Item);
    received.push_back(item);
  }
  producer.join();
  EXPECT_EQ(ran_ahead, 0) << "a send returned while the channel was full";
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedChannel, SendFailsOnceTheReceiverIsGone) {
  // Capacity 1 leaves room for the item, so the failure comes from the missing receiver and not
  // from a full channel.
  auto opened = BoundedChannel<int>::open(1);
  auto sender = std::move(opened.first);
  { auto receiver = std::move(opened.second); }
  auto sent = sender.send(1);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "sending on a closed channel");
}

// A worker's end is read from the kind of its error, whatever the text says.
TEST(WorkerGroup, ReportsHowEachBodyEndedByTheKindOfItsError) {
  struct Case {
    std::function<Result<void>()> body;
    WorkerEnd end;
    const char* error;
  };
  const Case cases[] = {
      {[]() -> Result<void> { return success(); }, WorkerEnd::Succeeded, ""},
      {[]() -> Result<void> { return fail("Failed to write cancelled_quest.dat"); }, WorkerEnd::Failed,
       "Failed to write cancelled_quest.dat"},
      {[]() -> Result<void> { return fail("Download CANCELED by the server"); }, WorkerEnd::Failed,
       "Download CANCELED by the server"},
      {[]() -> Result<void> { return fail_cancelled("Cancelled"); }, WorkerEnd::Cancelled, "Cancelled"},
      {[]() -> Result<void> { return fail_stopped("stopped"); }, WorkerEnd::Stopped, "stopped"},
      {[]() -> Result<void> { throw std::runtime_error("cancel"); }, WorkerEnd::Panicked, ""},
  };
  WorkerGroup workers;
  // All bodies start before any is joined; join(i) must report the body started i-th, which ties
  // each report to its row.
  for (const auto& c : cases) ASSERT_TRUE(workers.start(c.body).ok());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerReport report = workers.join(i);
    EXPECT_EQ(report.end, cases[i].end) << i;
    EXPECT_EQ(report.error, cases[i].error) << i;
  }
}

}  // namespace
}  // namespace qvl
