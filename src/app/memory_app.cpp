#include "app/memory_app.h"

namespace qvl {

MemoryApp::MemoryApp(std::filesystem::path executable, std::filesystem::path app_data)
    : executable_(std::move(executable)), app_data_(std::move(app_data)), runtime_(4, 16) {}

void MemoryApp::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  event_added_.notify_all();
}

Result<std::filesystem::path> MemoryApp::executable_path() const { return executable_; }

Result<std::filesystem::path> MemoryApp::app_data_dir() const { return app_data_; }

void MemoryApp::spawn(std::function<void()> task) { runtime_.spawn(std::move(task)); }

void MemoryApp::spawn_blocking(std::function<void()> work, BlockingDone done) {
  runtime_.spawn_blocking(std::move(work), std::move(done));
}

std::vector<RecordedEvent> MemoryApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> MemoryApp::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void MemoryApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool MemoryApp::wait_for_event(const std::function<bool(const RecordedEvent&)>& match,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return event_added_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (match(e)) return true;
    }
    return false;
  });
}

}  // namespace qvl
