#include "settings/settings.h"

#include <sqlite3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "app/app_data_dir.h"
#include "common/console.h"
#include "common/utf8.h"
#include "platform/data_protection.h"
#include "sqlite/statement.h"

namespace qvl {

namespace {

// The statement texts, exactly as they run and, for writes, as they print.
constexpr const char* kCreateSettingsTable =
    "CREATE TABLE IF NOT EXISTS settings (variable text primary key, value text)";
constexpr const char* kCreateGameVersionsTable =
    "CREATE TABLE IF NOT EXISTS game_versions (slug text primary key, version text)";
constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE variable = ?1";
constexpr const char* kSelectGameVersion = "SELECT version FROM game_versions WHERE slug = ?1";
constexpr const char* kUpsertSetting =
    "INSERT INTO settings (variable, value) VALUES (?1, ?2) "
    "ON CONFLICT(variable) DO UPDATE SET value = excluded.value";
constexpr const char* kUpsertLoginSettings =
    "INSERT INTO settings (variable, value) VALUES (?1, ?2), (?3, ?4), (?5, ?6) "
    "ON CONFLICT(variable) DO UPDATE SET value = excluded.value";
constexpr const char* kUpsertGameVersion =
    "INSERT INTO game_versions (slug, version) VALUES (?1, ?2) "
    "ON CONFLICT(slug) DO UPDATE SET version = excluded.version";

constexpr const char* kRememberKey = "remember";
constexpr const char* kUsernameKey = "username";
constexpr const char* kTokenKey = "token";
constexpr const char* kCurrentGameKey = "current_game";
constexpr const char* kDefaultCurrentGame = "qvl";

using sqlite::Connection;

// A database error as the launcher shows it: SQLite's message, then the code.
std::string database_error_text(sqlite3* db, int result_code) {
  const char* message = db ? sqlite::connection_message(db) : sqlite::code_message(result_code);
  return sqlite::with_code(message, result_code);
}

// Opens launcher.db read-write, creating it when missing. The page's saves,
// sign-in and the patch job write this file from different threads, each for
// one short transaction: a lock is waited for, a few seconds at most.
Result<Connection> open_launcher_db() {
  auto opened = sqlite::open(app_data_dir() / kLauncherDbFileName);
  if (opened.code != SQLITE_OK) return fail(database_error_text(opened.connection.get(), opened.code));
  return std::move(opened.connection);
}

Result<void> execute(sqlite3* db, const char* sql) {
  int rc = sqlite::execute(db, sql);
  if (rc != SQLITE_OK) return fail(database_error_text(db, rc));
  return success();
}

// The first column of the first row of `select_sql` with `key` bound; absent
// when there is no row, the statement fails, or the value is not UTF-8 text.
std::optional<std::string> read_text(sqlite3* db, const char* select_sql, const std::string& key) {
  auto prepared = sqlite::prepare(db, select_sql);
  if (prepared.code != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* select = prepared.statement.get();
  if (sqlite::bind_text(select, 1, key, sqlite::TextBinding::kCopied) != SQLITE_OK) return std::nullopt;
  if (sqlite::step(select) != SQLITE_ROW || sqlite3_column_type(select, 0) != SQLITE_TEXT) return std::nullopt;
  std::string value(sqlite::column_text(select, 0));
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::optional<std::string> get_setting(sqlite3* db, const char* name) { return read_text(db, kSelectSetting, name); }

void print_statement(const char* sql) { console::out_flushed(sql); }

// Opens launcher.db, makes sure the table exists, prints the statement and
// runs it once with `values` bound in order as text.
Result<void> run_write(const char* create_sql, const char* write_sql, const std::vector<std::string>& values) {
  auto db = open_launcher_db();
  if (!db) return std::move(db).take_error();
  if (auto created = execute(db->get(), create_sql); !created) return created;
  print_statement(write_sql);
  auto prepared = sqlite::prepare(db->get(), write_sql);
  if (prepared.code != SQLITE_OK) return fail(database_error_text(db->get(), prepared.code));
  sqlite3_stmt* write = prepared.statement.get();
  for (std::size_t i = 0; i < values.size(); ++i) {
    int rc = sqlite::bind_text(write, static_cast<int>(i + 1), values[i], sqlite::TextBinding::kCopied);
    if (rc != SQLITE_OK) return fail(database_error_text(db->get(), rc));
  }
  int rc = sqlite::step(write);
  if (rc != SQLITE_DONE) return fail(database_error_text(db->get(), rc));
  return success();
}

// The stored form of a token: protected, or empty for an empty token.
Result<std::string> protect_token(const std::string& token) {
  if (token.empty()) return std::string();
  auto protected_text = platform::protect_for_user(token);
  if (!protected_text) return fail("Failed to protect the sign-in token: " + protected_text.error());
  return protected_text;
}

// The token in a stored value: a clear token from an earlier launcher is
// taken as it is; a protected one that cannot be turned back counts as absent.
std::string token_of_stored(const std::string& stored) {
  if (!platform::is_protected_text(stored)) return stored;
  auto token = platform::unprotect_for_user(stored);
  if (!token || !utf8::is_valid(*token)) return {};
  return std::move(*token);
}

}  // namespace

Json to_json(const LauncherSettings& s) {
  Json j = Json::object();
  j["remember"] = s.remember;
  j["username"] = s.username;
  j["token"] = s.token;
  j["current_game"] = s.current_game;
  return j;
}

LauncherSettings load_database() {
  LauncherSettings settings;
  auto db = open_launcher_db();
  if (!db) return settings;
  // Where the table cannot be made sure of (a lock held past the wait), the
  // reads would fail alike, each after its own wait.
  if (!execute(db->get(), kCreateSettingsTable)) return settings;
  settings.remember = get_setting(db->get(), kRememberKey) == std::optional<std::string>("true");
  settings.username = get_setting(db->get(), kUsernameKey).value_or("");
  settings.token = token_of_stored(get_setting(db->get(), kTokenKey).value_or(""));
  settings.current_game = get_setting(db->get(), kCurrentGameKey).value_or(kDefaultCurrentGame);
  return settings;
}

Result<void> save_database(bool remember, const std::string& username, const std::string& token) {
  auto stored_token = protect_token(token);
  if (!stored_token) return std::move(stored_token).take_error();
  return run_write(kCreateSettingsTable, kUpsertLoginSettings,
                   {kRememberKey, remember ? "true" : "false", kUsernameKey, username, kTokenKey, *stored_token});
}

Result<void> save_variable(const std::string& variable, const std::string& value) {
  if (variable != kTokenKey) return run_write(kCreateSettingsTable, kUpsertSetting, {variable, value});
  auto stored_token = protect_token(value);
  if (!stored_token) return std::move(stored_token).take_error();
  return run_write(kCreateSettingsTable, kUpsertSetting, {variable, *stored_token});
}

std::optional<std::string> get_game_version(const std::string& slug) {
  auto db = open_launcher_db();
  if (!db) return std::nullopt;
  if (!execute(db->get(), kCreateGameVersionsTable)) return std::nullopt;
  return read_text(db->get(), kSelectGameVersion, slug);
}

Result<void> set_game_version(const std::string& slug, const std::string& version) {
  return run_write(kCreateGameVersionsTable, kUpsertGameVersion, {slug, version});
}

}  // namespace qvl
