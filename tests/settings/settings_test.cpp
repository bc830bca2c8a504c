/*
 * Tests the launcher's stored settings and game versions through launcher.db. Values go in through
 * the save functions and come back through the load functions, while RawDb looks at the rows from
 * outside, plants unusual ones or holds a lock. The tests pin down an asymmetry: a write reports
 * the database's error text, but a value that cannot be read or used counts as absent and gives
 * the default. They also check that the token is stored in protected form and that printed
 * statements do not show the values.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/memory_app.h"
#include "common/console.h"
#include "platform/data_protection.h"
#include "settings/test_support.h"
#include "support/eventually.h"
#include "support/open_descriptors.h"

namespace qvl {
namespace {

using test::launcher_db_path;
using test::temp_root;

// A second, independent connection to launcher.db, as another program or an
// earlier launcher would hold it.
class RawDb {
 public:
  RawDb() {
    sqlite3* raw = nullptr;
    // Opening creates the file if it is missing, which the test of an earlier database relies on.
    // The check is EXPECT because a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(sqlite3_open(launcher_db_path().c_str(), &raw), SQLITE_OK);
    db_.reset(raw);
  }
  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Value of the first column of the first row; nullopt for no row or NULL.
  std::optional<std::string> value(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql;
    // Finalizes the statement on every way out. One left open would keep sqlite3_close from
    // closing the connection.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) == SQLITE_NULL) return std::nullopt;
    // Takes the length from SQLite and not from a terminating NUL, so "nul\0inside" comes back
    // with all 10 bytes. Numbers are converted to text, which is why counts are compared with
    // strings such as "4".
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
  }
  // The name goes into the SQL as it is, so it must not contain a single quote. The test that uses
  // such a name writes its query out with the quote doubled.
  std::optional<std::string> setting(const std::string& name) {
    return value("SELECT value FROM settings WHERE variable = '" + name + "'");
  }

  // Inserts a row with a value of any type, as written by hand or another tool.
  void put_setting_blob(const std::string& name, const std::string& bytes, bool as_text) {
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), "INSERT OR REPLACE INTO settings VALUES (?1, ?2)", -1, &raw, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // The bind call decides the stored type: a column declared as text converts numbers but keeps
    // a blob as a blob. Text is bound without a check of its encoding, so invalid UTF-8 can be
    // planted too.
    if (as_text) {
      sqlite3_bind_text(raw, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_blob(raw, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
  }

 private:
  // Closing the connection also rolls back a transaction it still has open, so a holder that goes
  // out of scope early gives up its lock.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_root();
    // Removing a file that does not exist is not an error, so this also works before any database
    // has been made.
    std::filesystem::remove(launcher_db_path());
  }
};

TEST_F(SettingsTest, MissingDatabaseIsCreatedAndGivesTheDefaults) {
  auto settings = load_database();
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(to_json(settings).dump(), R"({"remember":false,"username":"","token":"","current_game":"qvl"})");
  ASSERT_TRUE(std::filesystem::exists(launcher_db_path()));
  RawDb raw;
  // Loading creates the table but no rows: the defaults are supplied on reading and are not
  // stored.
  EXPECT_EQ(raw.value("SELECT count(*) FROM settings"), "0");
}

TEST_F(SettingsTest, AwkwardValuesRoundTripByteForByte) {
  const std::string values[] = {
      "it's",
      "\"double\" quotes",
      "a; DROP TABLE settings; --",
      "line one\nline two\r\n",
      "Ünïcødé — Квор 量子 🎮",
      "'); DELETE FROM settings; --",
      "",
      std::string("nul\0inside", 10),
  };
  for (const auto& value : values) {
    ASSERT_TRUE(save_variable("username", value)) << value;
    ASSERT_TRUE(save_variable("token", value)) << value;
    ASSERT_TRUE(save_variable("current_game", value)) << value;
    ASSERT_TRUE(save_variable("free form ' name", value)) << value;
    auto settings = load_database();
    EXPECT_EQ(settings.username, value);
    EXPECT_EQ(settings.token, value);
    EXPECT_EQ(settings.current_game, value);
    ASSERT_TRUE(set_game_version("qvl", value));
    EXPECT_EQ(get_game_version("qvl"), value);
  }
  RawDb raw;
  // Eight values went through four names, and each save replaced the row of the round before. Four
  // rows also show that the DROP and DELETE texts were stored and not run.
  EXPECT_EQ(raw.value("SELECT count(*) FROM settings"), "4");
  // The last value of the loop is the one with the NUL: 3 + 1 + 6 = 10 bytes.
  EXPECT_EQ(raw.value("SELECT value FROM settings WHERE variable = 'free form '' name'").value().size(), 10u);
}

TEST_F(SettingsTest, SaveVariableUpsertsOneRowAndLeavesOthers) {
  ASSERT_TRUE(save_database(true, "user@example.com", "tok"));
  ASSERT_TRUE(save_variable("current_game", "qvl_fnf"));
  ASSERT_TRUE(save_variable("current_game", "qvl_stg"));
  auto settings = load_database();
  EXPECT_EQ(to_json(settings).dump(),
            R"({"remember":true,"username":"user@example.com","token":"tok","current_game":"qvl_stg"})");
  RawDb raw;
  EXPECT_EQ(raw.value("SELECT count(*) FROM settings WHERE variable = 'current_game'"), "1");
  // Three rows come from save_database and one from the two saves of current_game.
  EXPECT_EQ(raw.value("SELECT count(*) FROM settings"), "4");
}

TEST_F(SettingsTest, SaveDatabaseStoresThreeRowsAndPrintsOnlyTheStatement) {
  const std::string username = "player@example.com";
  const std::string token = "secret-token-value";
  console::Capture capture;
  ASSERT_TRUE(save_database(true, username, token));
  std::string printed = capture.out_text();

  EXPECT_EQ(printed,
            "INSERT INTO settings (variable, value) VALUES (?1, ?2), (?3, ?4), (?5, ?6) "
            "ON CONFLICT(variable) DO UPDATE SET value = excluded.value\n");
  EXPECT_EQ(printed.find(username), std::string::npos);
  EXPECT_EQ(printed.find(token), std::string::npos);

  RawDb raw;
  EXPECT_EQ(raw.setting("remember"), "true");
  EXPECT_EQ(raw.setting("username"), username);
  auto stored_token = raw.setting("token").value();
  EXPECT_TRUE(stored_token.starts_with(platform::kProtectedMarker));
  EXPECT_EQ(stored_token.find(token), std::string::npos);
  EXPECT_EQ(load_database().token, token);

  // The raw connection stays open across this save. Each value() call finalizes its statement and
  // so ends its read, which leaves the write unblocked and lets the next query see the new rows.
  ASSERT_TRUE(save_database(false, "", ""));
  EXPECT_EQ(raw.setting("remember"), "false");
  EXPECT_EQ(raw.setting("token"), "");  // a logout stores the empty text
}

TEST_F(SettingsTest, EveryWritePrintsItsStatementWithoutTheValue) {
  struct Case {
    std::function<Result<void>()> write;
    const char* statement;
  };
  const Case cases[] = {
      {[] { return save_variable("token", "hidden-1"); },
       "INSERT INTO settings (variable, value) VALUES (?1, ?2) ON CONFLICT(variable) DO UPDATE SET value = "
       "excluded.value\n"},
      {[] { return save_variable("username", "hidden-2"); },
       "INSERT INTO settings (variable, value) VALUES (?1, ?2) ON CONFLICT(variable) DO UPDATE SET value = "
       "excluded.value\n"},
      {[] { return set_game_version("qvl", "hidden-3"); },
       "INSERT INTO game_versions (slug, version) VALUES (?1, ?2) ON CONFLICT(slug) DO UPDATE SET version = "
       "excluded.version\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the output of one write apart from the next. The first
    // case starts without a database file, so the output also shows that creating the tables
    // prints nothing.
    console::Capture capture;
    ASSERT_TRUE(c.write());
    EXPECT_EQ(capture.out_text(), c.statement);
  }
  console::Capture capture;
  (void)load_database();
  (void)get_game_version("qvl");
  EXPECT_EQ(capture.out_text(), "");  // reads print nothing
}

TEST_F(SettingsTest, EarlierDatabaseWithClearTokenIsReadThenProtectedOnSave) {
  {
    // Lives in its own block so that this connection is closed before the settings code opens the
    // file.
    RawDb raw;
    raw.exec("CREATE TABLE IF NOT EXISTS settings (variable text primary key, value text)");
    raw.exec("CREATE TABLE IF NOT EXISTS game_versions (slug text primary key, version text)");
    raw.exec("INSERT INTO settings VALUES ('remember', 'true'), ('username', 'old@example.com'), "
             "('token', 'clear-token-123'), ('current_game', 'qvl_fnf')");
    raw.exec("INSERT INTO game_versions VALUES ('qvl_fnf', '0.9.1')");
  }
  // A token without the protected marker is returned as it stands.
  EXPECT_EQ(to_json(load_database()).dump(),
            R"({"remember":true,"username":"old@example.com","token":"clear-token-123","current_game":"qvl_fnf"})");
  EXPECT_EQ(get_game_version("qvl_fnf"), "0.9.1");

  // Saving the same token again is enough to replace the clear text with the protected form, and
  // loading still gives the same value.
  ASSERT_TRUE(save_variable("token", "clear-token-123"));
  RawDb raw;
  auto stored = raw.setting("token").value();
  EXPECT_TRUE(platform::is_protected_text(stored));
  EXPECT_EQ(stored.find("clear-token-123"), std::string::npos);
  EXPECT_EQ(load_database().token, "clear-token-123");
}

TEST_F(SettingsTest, StoredValuesThatCountAsAbsent) {
  // The expected value is JSON because the loaded field may be a boolean, as for remember, or a
  // string.
  struct Case {
    const char* variable;
    std::string bytes;
    bool as_text;
    Json expected;  // the loaded field
  };
  // Only the exact text "true" turns remember on; another case, a leading space or "1" gives
  // false. For current_game, unusable bytes give the default "qvl", while a stored empty text is a
  // real value and is kept.
  const Case cases[] = {
      {"remember", "true", true, true},
      {"remember", "false", true, false},
      {"remember", "True", true, false},
      {"remember", "TRUE", true, false},
      {"remember", "1", true, false},
      {"remember", " true", true, false},
      {"username", "\xff\xfe", true, ""},  // not UTF-8
      {"username", "bytes", false, ""},    // a blob, not text
      {"current_game", "\xc0\xaf", true, "qvl"},
      {"current_game", "", true, ""},  // stored empty stays empty
      {"token", std::string(platform::kProtectedMarker) + "not base64 at all", true, ""},
      {"token", std::string(platform::kProtectedMarker), true, ""},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty table. The RawDb of the round before has already been closed
    // at the end of the loop body.
    std::filesystem::remove(launcher_db_path());
    (void)load_database();  // creates the table
    RawDb raw;
    raw.put_setting_blob(c.variable, c.bytes, c.as_text);
    EXPECT_EQ(to_json(load_database())[c.variable], c.expected) << c.variable << " = " << c.bytes;
  }
  std::filesystem::remove(launcher_db_path());
  (void)load_database();
  RawDb raw;
  // One NULL and one blob literal: neither is text, so both fields take their defaults.
  raw.exec("INSERT INTO settings VALUES ('username', NULL), ('current_game', X'71766C5F667866')");
  auto settings = load_database();
  EXPECT_EQ(settings.username, "");
  EXPECT_EQ(settings.current_game, "qvl");
}

TEST_F(SettingsTest, TokenProtectedUnderAnotherKeyCountsAsAbsent) {
  ASSERT_TRUE(save_database(true, "u", "token-of-this-user"));
  auto other_config = temp_root().root() / "other_user_config";
  std::string own_config = temp_root().config().string();
  // Moves only the key. The database stays where it is, as the username loaded below shows.
  setenv("XDG_CONFIG_HOME", other_config.c_str(), 1);
  // Gives the other folder a key, so that the load meets a wrong key and not a missing one.
  ASSERT_TRUE(platform::protect_for_user("creates the other key"));
  auto settings = load_database();
  setenv("XDG_CONFIG_HOME", own_config.c_str(), 1);
  EXPECT_EQ(settings.token, "");
  EXPECT_TRUE(settings.remember);
  EXPECT_EQ(settings.username, "u");
  // Back under its own key the token opens again, so the failed load did not clear or rewrite the
  // stored row.
  EXPECT_EQ(load_database().token, "token-of-this-user");
}

TEST_F(SettingsTest, GameVersionsAreReplacedAndAbsentWhenNeverSet) {
  EXPECT_EQ(get_game_version("qvl"), std::nullopt);
  ASSERT_TRUE(set_game_version("qvl", "1.3.0"));
  ASSERT_TRUE(set_game_version("qvl", "1.4.0"));
  EXPECT_EQ(get_game_version("qvl"), "1.4.0");
  EXPECT_EQ(get_game_version("qvl_stg"), std::nullopt);
  RawDb raw;
  // The second set_game_version replaced the row of the first, and asking for the unknown slug
  // added none.
  EXPECT_EQ(raw.value("SELECT count(*) FROM game_versions"), "1");
}

// A lock another connection holds for a moment is waited for: a save of the
// page and the patch job's version store delay each other instead of failing.
TEST_F(SettingsTest, ALockHeldBrieflyByAnotherConnectionIsWaitedFor) {
  ASSERT_TRUE(save_database(true, "u", "t"));
  RawDb holder;
  holder.exec("BEGIN EXCLUSIVE");

  // Filled in on the saver's thread and read only after join(), so it needs no lock.
  std::optional<Result<void>> saved;
  std::thread saver([&] { saved.emplace(save_variable("username", "waited")); });
  // Released once the saver's connection exists; its first statement then waits.
  bool connected = test::eventually([&] { return test::descriptors_open_on(launcher_db_path()) >= 2; },
                                    std::chrono::seconds(60));
  // The lock is released and the thread joined before the first ASSERT, even if the wait above
  // failed. A fatal assertion returns, and destroying a std::thread that has not been joined ends
  // the process.
  holder.exec("ROLLBACK");
  saver.join();

  ASSERT_TRUE(connected) << "the saver never opened launcher.db";
  ASSERT_TRUE(*saved) << saved->error();
  EXPECT_EQ(load_database().username, "waited");
}

// Held past the wait, the lock fails a write with the database's text, and a
// read counts as absent.
TEST_F(SettingsTest, ALockHeldPastTheWaitFailsWritesAndReadsCountAsAbsent) {
  ASSERT_TRUE(save_database(true, "u", "t"));
  ASSERT_TRUE(set_game_version("qvl", "1.0.0"));
  RawDb holder;
  // No second thread is needed here: the lock stays until the ROLLBACK below, so each call waits
  // its time out and then gives up.
  holder.exec("BEGIN EXCLUSIVE");

  auto saved = save_variable("username", "other");
  ASSERT_FALSE(saved);
  // Code 5 is SQLITE_BUSY.
  EXPECT_EQ(saved.error(), "database is locked (code 5)");
  // The caller cannot tell this from an empty database: the stored "u" is hidden behind the
  // defaults while the lock lasts.
  EXPECT_EQ(to_json(load_database()).dump(), R"({"remember":false,"username":"","token":"","current_game":"qvl"})");
  EXPECT_EQ(get_game_version("qvl"), std::nullopt);

  holder.exec("ROLLBACK");
  // The write that failed left nothing behind, so the earlier username is still there.
  EXPECT_EQ(load_database().username, "u");
  EXPECT_EQ(get_game_version("qvl"), "1.0.0");
}

TEST_F(SettingsTest, UnopenableDatabaseFailsWritesWithTheDatabaseText) {
  std::filesystem::create_directory(launcher_db_path());  // a directory where the file should be
  auto saved = save_variable("username", "x");
  // Removed before the checks, so that a failed ASSERT does not leave the directory in the
  // database's place.
  std::filesystem::remove(launcher_db_path());
  ASSERT_FALSE(saved);
  // Code 14 is SQLITE_CANTOPEN.
  EXPECT_EQ(saved.error(), "unable to open database file (code 14)");
}

}  // namespace
}  // namespace qvl
