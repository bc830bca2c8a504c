// launcher.db: the launcher's own settings and the installed version of each
// edition, in the application-data directory.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace qvl {

struct LauncherSettings {
  bool remember = false;
  std::string username;
  std::string token;
  std::string current_game = "qvl";
};

Json to_json(const LauncherSettings& settings);

LauncherSettings load_database();
Result<void> save_database(bool remember, const std::string& username, const std::string& token);
Result<void> save_variable(const std::string& variable, const std::string& value);

std::optional<std::string> get_game_version(const std::string& slug);
Result<void> set_game_version(const std::string& slug, const std::string& version);

}  // namespace qvl
