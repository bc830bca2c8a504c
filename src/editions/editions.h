// Edition directories beside the launcher executable (one per slug), whether
// an edition counts as installed, the incomplete-patch marker, the install
// status and game state the page asks for, game start and GAME_PROCESS (the
// game the launcher started last). Command bodies run on the command
// thread; the directory and marker functions also on the patch job's thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/edition_files.h"
#include "common/result.h"
#include "game_state/game_state.h"

namespace qvl {

inline constexpr const char* kGameExecutableName = "qvl.exe";

// The launcher's directory joined with `slug`; refuses slugs that would lead
// anywhere but a direct child of it. Looks at nothing on disk.
Result<std::filesystem::path> game_install_dir(const AppHandle& app, const std::string& slug);

// A directory as the executable's path gives it, without the extended-length
// prefix `\\?\` (network paths `\\?\UNC\server\share` become `\\server\share`).
// Other texts come back unchanged.
std::string strip_extended_length_prefix(std::string_view dir_text);

// Both "qvl.exe" and "game.db" are regular files in the edition directory.
bool is_game_installed(const AppHandle& app, const std::string& slug);

// An entry named ".qvl_patch_incomplete" exists in the edition directory.
bool has_incomplete_patch_marker(const AppHandle& app, const std::string& slug);

// Writes (on) or removes (off) the marker in `dir`; every failure is ignored.
void set_incomplete_patch_marker(const std::filesystem::path& dir, bool on);

// "NOT_INSTALL", "NEEDS_PATCH" or "READY" for the edition against
// `check_version`. Never fails; the Result is the command's reply form.
Result<std::string> get_install_status(const AppHandle& app, const std::string& slug,
                                       const std::string& check_version);

// A Patching or Error state stored by a patch of any edition, else what the
// edition's directory and stored version say. Stores and emits nothing.
GameState get_game_state(const AppHandle& app, const std::string& slug);

// Starts "qvl.exe" of the edition with "--token" and `token`, in the edition
// directory, and keeps it as GAME_PROCESS. How it starts (directly, or under
// Wine for a Windows program) is the platform layer's decision; GAME_PROCESS
// then follows the process that was started, which for Wine is wine itself.
Result<void> start_game(const AppHandle& app, const std::string& slug, const std::string& token);

// Whether the game started last has not exited yet; never waits.
bool is_game_running();

enum class UpdateCheck { Started, SkippedGameRunning, SkippedPatching };

// Starts the launcher update check as a detached task unless the game runs
// or a patch is in progress (each skip prints its line).
UpdateCheck check_for_updates(const App& app);

}  // namespace qvl
