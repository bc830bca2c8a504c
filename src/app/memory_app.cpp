/*
 * Stands in for the running application by recording what is asked of it. Events, restart requests
 * and exit codes are kept under one mutex, and their accessors hand out copies, so a caller can
 * examine them while tasks on the runtime go on emitting. Tasks really run, but restart and exit
 * only leave a record and return.
 */
#include "app/memory_app.h"

namespace qvl {

MemoryApp::MemoryApp(std::filesystem::path executable, std::filesystem::path app_data, config::AppConfig config)
    : executable_(std::move(executable)), app_data_(std::move(app_data)), config_(std::move(config)), runtime_(4, 16) {}

config::AppConfig MemoryApp::offline_config() {
  config::AppConfig offline = config::make_app_config();
  // Only the endpoint list is replaced; the updater's other settings stay as built in.
  offline.plugins["updater"]["endpoints"] = Json::array();
  return offline;
}

void MemoryApp::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  // Notified after the lock is released, so a woken waiter does not at once block on it.
  event_added_.notify_all();
}

const config::AppConfig& MemoryApp::config() const { return config_; }

Result<std::filesystem::path> MemoryApp::executable_path() const { return executable_; }

Result<std::filesystem::path> MemoryApp::app_data_dir() const { return app_data_; }

void MemoryApp::spawn(std::function<void()> task) { runtime_.spawn(std::move(task)); }

void MemoryApp::spawn_blocking(std::function<void()> work, BlockingDone done) {
  runtime_.spawn_blocking(std::move(work), std::move(done));
}

Result<void> MemoryApp::restart() {
  std::lock_guard lock(mutex_);
  // Counted before the error is looked at, so failed restarts count too.
  ++restarts_;
  if (restart_error_) return fail(*restart_error_);
  return success();
}

void MemoryApp::fail_restarts_with(std::string error) {
  std::lock_guard lock(mutex_);
  restart_error_ = std::move(error);
}

void MemoryApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
}

int MemoryApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::vector<int> MemoryApp::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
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
  // The predicate scans from the first recorded event, so one emitted before the call is found at
  // once. match runs with mutex_ held and must not call back into this object's locking members.
  return event_added_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (match(e)) return true;
    }
    return false;
  });
}

}  // namespace qvl
