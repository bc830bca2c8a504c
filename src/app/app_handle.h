// AppHandle: the backend's one way to reach the running application: emit an
// event to every listener of the page, resolve the executable and the
// application-data directory, start tasks on the async runtime and run
// blocking work. The shell implements it over the real window; tests and the
// headless tools use MemoryApp. A handle is shared, and every member may be
// called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qvl {

class AppHandle {
 public:
  using BlockingDone = std::function<void(std::optional<std::string> failure)>;

  virtual ~AppHandle() = default;

  // Delivers `payload` under `event` to every listener, in emission order.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The path of the running launcher executable.
  virtual Result<std::filesystem::path> executable_path() const = 0;

  // The user's application-data folder joined with the bundle identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Starts `task` detached on the async runtime's worker threads.
  virtual void spawn(std::function<void()> task) = 0;

  // Runs `work` on the pool for blocking work; `done` then runs as a task,
  // with a failure description when `work` did not return normally.
  virtual void spawn_blocking(std::function<void()> work, BlockingDone done) = 0;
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
