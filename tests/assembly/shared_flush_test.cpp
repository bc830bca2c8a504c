// Flushes shared between workers: a caller is served only by a flush that
// began after it asked, callers arriving during a flush share the next one,
// and a failed flush fails exactly the callers it was run for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "patcher/shared_flush.h"

namespace qvl {
namespace {

// A flush that holds until released, so tests decide what overlaps it.
class HeldFlushes {
 public:
  Result<void> run() {
    std::unique_lock lock(mutex_);
    int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    return number == failing_ ? Result<void>(fail("disk gone")) : success();
  }
  void wait_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void release(int number) {
    std::lock_guard lock(mutex_);
    released_ = number;
    changed_.notify_all();
  }
  void fail_number(int number) { failing_ = number; }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  int failing_ = 0;
};

// Waits until `count` calls have asked for a flush.
void wait_calls(const SharedFlush& shared, std::uint64_t count) {
  while (shared.calls() < count) std::this_thread::yield();
}

TEST(SharedFlush, CallersArrivingDuringAFlushShareTheNextOne) {
  HeldFlushes flushes;
  SharedFlush shared([&] { return flushes.run(); });
  auto first = std::async(std::launch::async, [&] { return shared.flush_after_now(); });
  flushes.wait_started(1);
  std::vector<std::future<Result<void>>> later;
  for (int i = 0; i < 4; ++i) later.push_back(std::async(std::launch::async, [&] { return shared.flush_after_now(); }));
  wait_calls(shared, 5);
  // None of them may be served by the flush that began before they asked.
  flushes.release(1);
  EXPECT_TRUE(first.get().ok());
  flushes.wait_started(2);
  for (auto& call : later) {
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  flushes.release(2);
  for (auto& call : later) EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(flushes.started(), 2);
}

TEST(SharedFlush, AFailedFlushFailsItsCallersAndTheNextCallerFlushesAnew) {
  HeldFlushes flushes;
  flushes.fail_number(2);
  SharedFlush shared([&] { return flushes.run(); });
  auto first = std::async(std::launch::async, [&] { return shared.flush_after_now(); });
  flushes.wait_started(1);
  auto second = std::async(std::launch::async, [&] { return shared.flush_after_now(); });
  auto third = std::async(std::launch::async, [&] { return shared.flush_after_now(); });
  wait_calls(shared, 3);
  flushes.release(2);
  EXPECT_TRUE(first.get().ok());
  for (auto* call : {&second, &third}) {
    auto result = call->get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "disk gone");
  }
  flushes.release(3);
  EXPECT_TRUE(shared.flush_after_now().ok());
  EXPECT_EQ(flushes.started(), 3);
}

}  // namespace
}  // namespace qvl
