// AppHandle: the backend's one way to reach the running application: emit an
// event to every listener of the page, read the built-in configuration,
// resolve the executable and the application-data directory, start tasks on
// the async runtime and run blocking work, and end or restart the launcher.
// The shell implements it over the real window; tests and the headless tools
// use MemoryApp. A handle is shared, and every member may be called from any
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "config/app_config.h"

namespace qvl {

class AppHandle {
 public:
  using BlockingDone = std::function<void(std::optional<std::string> failure)>;

  virtual ~AppHandle() = default;

  // Delivers `payload` under `event` to every listener, in emission order.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The configuration the application runs with; fixed for its lifetime.
  virtual const config::AppConfig& config() const = 0;

  // The path of the running launcher executable.
  virtual Result<std::filesystem::path> executable_path() const = 0;

  // The user's application-data folder joined with the bundle identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Starts `task` detached on the async runtime's worker threads.
  virtual void spawn(std::function<void()> task) = 0;

  // Runs `work` on the pool for blocking work; `done` then runs as a task,
  // with a failure description when `work` did not return normally.
  virtual void spawn_blocking(std::function<void()> work, BlockingDone done) = 0;

  // Ends the launcher and starts its executable again with the same
  // arguments, from the path it had when the launcher started (an update may
  // have replaced the file since). Events emitted before reach the page
  // first. A running launcher returns only when the restart failed (the
  // error); a handle without a process of its own records the request and
  // returns success.
  virtual Result<void> restart() = 0;

  // Ends the launcher with exit code `code` once the event loop has handed
  // out what it holds; returns at once.
  virtual void exit(int code) = 0;
};

using App = std::shared_ptr<AppHandle>;

// Emits where a listener's failure must change nothing for the emitter: the
// failure is neither reported nor retried.
inline void emit_ignoring_failure(AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

}  // namespace qvl
