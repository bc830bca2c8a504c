// Edition directories beside the launcher, install status and game start.
#pragma once

#include <filesystem>
#include <string>

#include "app/app_handle.h"
#include "common/result.h"
#include "game_state/game_state.h"

namespace qvl {

Result<std::filesystem::path> game_install_dir(const AppHandle& app, const std::string& slug);
Result<std::string> get_install_status(const AppHandle& app, const std::string& slug,
                                       const std::string& check_version);
GameState get_game_state(const AppHandle& app, const std::string& slug);
Result<void> start_game(const AppHandle& app, const std::string& slug, const std::string& token);
bool is_game_running();
void check_for_updates(const App& app);

}  // namespace qvl
