#include "settings/settings.h"

namespace qvl {

static Error not_built() { return fail("launcher settings are not available in this build yet"); }

Json to_json(const LauncherSettings& s) {
  Json j = Json::object();
  j["remember"] = s.remember;
  j["username"] = s.username;
  j["token"] = s.token;
  j["current_game"] = s.current_game;
  return j;
}

LauncherSettings load_database() { return {}; }
Result<void> save_database(bool, const std::string&, const std::string&) { return not_built(); }
Result<void> save_variable(const std::string&, const std::string&) { return not_built(); }
std::optional<std::string> get_game_version(const std::string&) { return std::nullopt; }
Result<void> set_game_version(const std::string&, const std::string&) { return not_built(); }

}  // namespace qvl
