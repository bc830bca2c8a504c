/*
 * Exercises the worker pool behind spawn and spawn_blocking: where blocking work runs, how an
 * exception reaches the completion callback as text, and how destruction behaves. Promises carry
 * the results back, so a test waits for the work itself instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"

namespace qvl {
namespace {

TEST(Runtime, BlockingWorkCompletesOnAWorker) {
  Runtime runtime(2, 2);
  std::promise<std::optional<std::string>> finished;
  // Needs no lock: the promise is set after the work has run, which orders that write before the
  // read below.
  std::thread::id work_thread;
  runtime.spawn_blocking([&] { work_thread = std::this_thread::get_id(); },
                         [&](std::optional<std::string> failure) { finished.set_value(failure); });
  auto failure = finished.get_future().get();
  EXPECT_FALSE(failure.has_value());
  EXPECT_NE(work_thread, std::this_thread::get_id());
}

TEST(Runtime, ThrowingBlockingWorkIsReportedAsPanicked) {
  Runtime runtime(1, 1);
  std::promise<std::optional<std::string>> finished;
  runtime.spawn_blocking([] { throw std::runtime_error("boom"); },
                         [&](std::optional<std::string> failure) { finished.set_value(failure); });
  auto failure = finished.get_future().get();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "blocking task panicked: boom");
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  Runtime runtime(1, 1);
  runtime.spawn([] { throw std::runtime_error("first"); });
  std::promise<void> second;
  runtime.spawn([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, CanBeDestroyedFromItsOwnTask) {
  // The task holds the last owner of the runtime, as a detached command task
  // holding the last handle of an application does.
  for (int round = 0; round < 20; ++round) {
    auto runtime = std::make_shared<Runtime>(2, 2);
    std::promise<void> released;
    auto* raw = runtime.get();
    // The move leaves the capture as the last owner, so reset() destroys the runtime from inside
    // its own task. The promise is set afterwards, so a destructor that never returned would show
    // as a timeout.
    raw->spawn([owner = std::move(runtime), &released]() mutable {
      owner.reset();
      released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST(Runtime, DestructionRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    Runtime runtime(2, 2);
    for (int i = 0; i < 100; ++i) runtime.spawn([&] { ++ran; });
  }
  // Nothing else waits for the tasks, so 100 here means the destructor ran them.
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace qvl
