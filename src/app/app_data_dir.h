// APP_DATA_DIR: the launcher's application-data directory, a process-wide
// set-once cell. Set by the start-up hook on the main thread before the first
// command is delivered; read without a lock afterwards.
#pragma once

#include <filesystem>
#include <string_view>

namespace qvl {

// Writes `text` as one line to standard error and ends the process with a
// non-zero code. For states the program cannot go on from.
[[noreturn]] void fatal(std::string_view text);

// Stores the directory. A second call is fatal: "APP_DATA_DIR already initialized".
void set_app_data_dir(std::filesystem::path dir);

// The stored directory. Before it is set, fatal: "APP_DATA_DIR not initialized".
const std::filesystem::path& app_data_dir();

}  // namespace qvl
