// The "patch" command while a patch job runs: a second patch is refused until
// the first job has really ended, also after that job was cancelled and is
// still winding down (what the page sees after a force reset).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "lib/commands.h"
#include "patcher_e2e/e2e_fixture.h"

namespace qvl::e2e {
namespace {

// Holds the job's thread while it publishes Cancelling, so the test can act
// while a cancelled job has not yet ended.
class CancellingGate {
 public:
  // Called on the job's thread for every event.
  void on_event(std::string_view event, const Json& payload) {
    if (event != kGameStateChanged || payload.value("type", "") != "Patching" ||
        payload["data"]["phase"].value("phase", "") != "Cancelling") {
      return;
    }
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return opened_; });
  }
  bool wait_until_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool opened_ = false;
};

class PatchCommand : public PatchJobE2E {
 protected:
  std::future<CommandReply> patch(const std::string& version) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto reply = promise->get_future();
    Json args{{"slug", slug_},
              {"version", version},
              {"manifestUrl", server_->manifest_url()},
              {"chunksUrl", server_->chunks_url()},
              {"validate", false}};
    EXPECT_TRUE(command_dispatcher(Invocation{"patch", std::move(args), observed_,
                                              [promise](CommandReply r) { promise->set_value(std::move(r)); }}));
    return reply;
  }
  static CommandReply wait(std::future<CommandReply>& reply) {
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready) << "a hang guard, not a speed target";
    return reply.get();
  }
  static void expect_refused(std::future<CommandReply> reply) {
    CommandReply refused = wait(reply);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kPatchAlreadyRunning);
  }
  void wait_for_held_download() {
    auto deadline = std::chrono::steady_clock::now() + 30s;  // a hang guard
    while (server_->held_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(server_->held_requests(), 0) << "the first job never reached its downloads";
  }
};

TEST_F(PatchCommand, SecondPatchIsRefusedUntilTheRunningJobHasEnded) {
  fs::path source = make_edition("v1", small_tree(31));
  serve("v1");
  server_->hold_all_but_first();
  CancellingGate gate;
  observed_->observe([&](std::string_view event, const Json& payload) { gate.on_event(event, payload); });

  auto first = patch("1.0.0");
  wait_for_held_download();

  expect_refused(patch("1.0.0"));
  EXPECT_FALSE(cancel_flag()->load()) << "the refused patch touched the flag";

  // Cancelled, but still ending: the refusal holds and the cancellation stays.
  cancel_patch();
  ASSERT_TRUE(gate.wait_until_reached());
  expect_refused(patch("1.0.0"));
  EXPECT_TRUE(cancel_flag()->load()) << "the refused patch un-cancelled the running job";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first job ended before the gate opened";

  gate.open();
  server_->release_all();
  CommandReply ended = wait(first);
  EXPECT_TRUE(ended.ok) << ended.error;
  EXPECT_EQ(last_state()["type"], "NotInstalled") << last_state().dump();

  // Once the first job has ended, the next patch runs to the end.
  auto again = patch("1.0.0");
  CommandReply completed = wait(again);
  EXPECT_TRUE(completed.ok) << completed.error;
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  observed_->observe(nullptr);
}

}  // namespace
}  // namespace qvl::e2e
