/*
 * Prepares what the shell needs before the launcher can work: the context built on a thread with a
 * larger stack, then, in the set-up hook, the data directory and the update task.
 */
#include "lib/startup.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "app/app_data_dir.h"
#include "common/console.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "updater/self_update.h"

namespace qvl {

std::string app_data_dir_line(const std::filesystem::path& dir) {
  return "App data directory: " + quote_text(dir.native());
}

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
  std::optional<AppContext> context;
  bool failed = false;
  auto started = platform::run_on_new_thread(kContextThreadStack, "context-build", [&] {
    try {
      context.emplace(build());
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it becomes a flag
      // that the starting thread reads.
      failed = true;
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (failed || !context) {
    console::err("The generated application context failed during creation");
    std::_Exit(101);
  }
  return std::move(*context);
}

void app_setup(const App& app) {
  auto dir = app->app_data_dir();
  if (!dir) fatal("Failed to get app data directory: " + dir.error());
  if (auto created = platform::create_directories(*dir); !created) {
    fatal("Failed to create app data directory: " + created.error());
  }
  console::out_flushed(app_data_dir_line(*dir));
  // Stored before the update task starts, so that the task can already find the directory.
  set_app_data_dir(*dir);
  start_update_task(app, startup_update_task);
}

}  // namespace qvl
