#include "editions/editions.h"

namespace qvl {

static Error not_built() { return fail("editions are not available in this build yet"); }

Result<std::filesystem::path> game_install_dir(const AppHandle&, const std::string& slug) {
  if (slug.empty()) return fail("Game slug is empty");
  return not_built();
}
Result<std::string> get_install_status(const AppHandle&, const std::string&, const std::string&) {
  return not_built();
}
GameState get_game_state(const AppHandle&, const std::string&) { return NotInstalled{}; }
Result<void> start_game(const AppHandle&, const std::string&, const std::string&) { return not_built(); }
bool is_game_running() { return false; }
void check_for_updates(const App&) {}

}  // namespace qvl
