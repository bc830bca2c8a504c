// Start-up: builds the application context on a thread of its own; the set-up
// hook prepares the application-data directory and starts the start-up
// self-update.
#pragma once

#include <functional>
#include <string>

#include "app/app_handle.h"
#include "context/context.h"

namespace qvl {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the context with `build` on a thread with an 8 MiB stack. A failing
// build writes one line to standard error and ends the process with code 101.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

// The set-up hook: creates the application-data directory, prints it, stores
// it in APP_DATA_DIR and starts the start-up self-update task.
void app_setup(const App& app);

// The line printed for the application-data directory.
std::string app_data_dir_line(const std::filesystem::path& dir);

}  // namespace qvl
