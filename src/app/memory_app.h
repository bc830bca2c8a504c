// MemoryApp: an application handle without a window, for tests and headless
// tools. It records every emitted event in order, resolves paths to folders
// chosen by its owner and runs tasks on a runtime of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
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
  MemoryApp(std::filesystem::path executable, std::filesystem::path app_data);

  void emit(std::string_view event, const Json& payload) override;
  Result<std::filesystem::path> executable_path() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work, BlockingDone done) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  // Waits until an event satisfies `match` or `timeout` passes; true when found.
  bool wait_for_event(const std::function<bool(const RecordedEvent&)>& match,
                      std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path executable_;
  std::filesystem::path app_data_;
  mutable std::mutex mutex_;
  mutable std::condition_variable event_added_;
  std::vector<RecordedEvent> events_;
  Runtime runtime_;  // last member: its threads stop before the events go
};

}  // namespace qvl
