// MemoryApp: an application handle without a window, for tests and headless
// tools. It records every emitted event in order, resolves paths to folders
// chosen by its owner, runs tasks on a runtime of its own and records the
// restarts and exits asked of it instead of carrying them out. Its
// configuration is the built-in one, except that the updater has no
// endpoint unless the owner gives one: nothing headless reaches the real
// update feed by accident.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app_handle.h"
#include "runtime/runtime.h"

namespace qvl {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class MemoryApp final : public AppHandle {
 public:
  MemoryApp(std::filesystem::path executable, std::filesystem::path app_data,
            config::AppConfig config = offline_config());

  // The built-in configuration with an empty updater endpoint list.
  static config::AppConfig offline_config();

  void emit(std::string_view event, const Json& payload) override;
  const config::AppConfig& config() const override;
  Result<std::filesystem::path> executable_path() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work, BlockingDone done) override;
  Result<void> restart() override;
  void exit(int code) override;

  int restarts() const;
  std::vector<int> exit_codes() const;
  // Every restart asked from now on fails with `error`, as a launcher's does
  // when its new executable cannot be started.
  void fail_restarts_with(std::string error);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  // Waits until an event satisfies `match` or `timeout` passes; true when found.
  bool wait_for_event(const std::function<bool(const RecordedEvent&)>& match,
                      std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path executable_;
  std::filesystem::path app_data_;
  config::AppConfig config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable event_added_;
  std::vector<RecordedEvent> events_;
  int restarts_ = 0;
  std::optional<std::string> restart_error_;
  std::vector<int> exit_codes_;
  Runtime runtime_;  // last member: its threads stop before the events go
};

}  // namespace qvl
