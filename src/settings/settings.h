// launcher.db: the launcher's own settings and the installed version of each
// edition, in APP_DATA_DIR. Every operation opens its own connection on the
// calling thread and closes it before returning; nothing is kept in memory.
// Every caller-given text is bound as a parameter, the token is stored only in
// its protected form, and no value is ever printed. A lock held by another
// connection is waited for, a few seconds at most. Any thread may call.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace qvl {

inline constexpr const char* kLauncherDbFileName = "launcher.db";

struct LauncherSettings {
  bool remember = false;
  std::string username;
  std::string token;  // in clear: the page needs it for the token check and start_game
  std::string current_game = "qvl";
};

Json to_json(const LauncherSettings& settings);

// Reads the four settings; any read that fails counts as absent, so this
// always answers (with the defaults where nothing usable is stored).
LauncherSettings load_database();

// Upserts "remember", "username" and "token" (protected) in one statement.
// The error is the database's text, or why the token could not be protected.
Result<void> save_database(bool remember, const std::string& username, const std::string& token);

// Upserts one setting; a "token" value is stored protected.
Result<void> save_variable(const std::string& variable, const std::string& value);

// The stored version of an edition; absent when it has no row or the read fails.
std::optional<std::string> get_game_version(const std::string& slug);

// Stores the version of an edition, replacing an earlier one.
Result<void> set_game_version(const std::string& slug, const std::string& version);

}  // namespace qvl
