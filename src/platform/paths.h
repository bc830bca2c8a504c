// Where things are on this machine: the running executable, the user's
// application-data folder, and the hardening of the library search path.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace qvl::platform {

// Restricts where libraries loaded at run time by name are looked up. Its
// failure is not an error for the caller: start-up goes on regardless.
void restrict_library_search_path();

// The running program's executable, as its path was when the program
// started: an update may have replaced the file since.
Result<std::filesystem::path> executable_path();

// The permission bits of the running program's executable file, as they were
// when the program started: the file may be gone from its path since.
Result<unsigned> executable_permissions();

// The per-user folder for application data that roams with the user:
// $XDG_DATA_HOME, else $HOME/.local/share (an absolute path in both cases).
Result<std::filesystem::path> user_data_dir();

// Creates `dir` with every missing parent; an existing directory is fine.
Result<void> create_directories(const std::filesystem::path& dir);

}  // namespace qvl::platform
