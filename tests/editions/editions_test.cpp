/*
 * Exercises edition install directories, patch markers, install status, game starts and update
 * checks against real files and real child processes under a temporary launcher directory. The
 * game is a shell script that writes launch_record.txt once it runs and then polls for a file
 * named stop, so a test starts it, waits for the record, compares what it received and ends it by
 * creating that file. Whether a game runs is asked without an app handle, so that answer is shared
 * by the whole test process and each test has to leave no game behind. The Wine tests reuse the
 * same script as the Wine program and also change PATH, QVL_WINE and the current directory.
 */
#include "editions/editions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/memory_app.h"
#include "common/console.h"
#include "settings/settings.h"
#include "settings/test_support.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::read_file;
using test::temp_root;
using test::write_file;

// A stand-in game (and a stand-in wine): records its working directory, the
// path it was started as, its arguments one per line in brackets and its
// process id, then runs until a file "stop" appears in its working directory.
constexpr const char* kGameScript = R"(#!/bin/sh
record="$(pwd -P)/launch_record.txt"
{ pwd -P; echo "$0"; echo "$#"; for a in "$@"; do printf '[%s]\n' "$a"; done; echo "$$"; } > "$record.part"
mv "$record.part" "$record"
while [ ! -e stop ]; do sleep 0.02; done
)";

// What one run of the script wrote, as split up by wait_for_launch. The process id is taken off
// the end of lines, so a start with token t leaves "2", "[--token]", "[t]" for a test to compare.
struct LaunchRecord {
  std::string working_dir;
  std::string program;
  std::vector<std::string> lines;  // argument count, each argument, pid
  // Stays 0 when no record could be read. Signalling process 0 addresses the caller's own process
  // group, so process_is_gone then answers false and the waiting test fails.
  int pid = 0;
};

// Gives each test an empty launcher directory and an app whose executable path lies directly in
// it, so that install directories resolve to the children that edition() names. Tests add only the
// files they need.
class EditionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is the same for every test, so files, records and stop files of an earlier test
    // have to go first.
    fs::remove_all(launcher_dir());
    fs::create_directories(launcher_dir());
    // set_game_version takes no app, so a stored version is not tied to app_. Without this removal
    // one test's versions could decide the next test's install status.
    fs::remove(test::launcher_db_path());
    // The state is set before the events are cleared, so that nothing recorded during the setup
    // counts in a test that expects no events.
    set_game_state(*app_, NotInstalled{});
    app_->clear_events();
  }
  // Also ends games of a test that left early through a failed ASSERT. The stop file goes into
  // each subdirectory, whether or not a game was started there, and the wait keeps a late exit
  // from being seen by the next test.
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(launcher_dir())) {
      if (entry.is_directory()) write_file(entry.path() / "stop", "");
    }
    EXPECT_TRUE(eventually([] { return !is_game_running(); }));
  }

  // The blank in the name puts a space into every edition path, so a start that split its command
  // line at blanks would show up as a wrong program, directory or argument.
  static fs::path launcher_dir() { return temp_root().root() / "launcher dir"; }
  fs::path edition(const std::string& slug) const { return launcher_dir() / slug; }

  // The script is named qvl.exe but is run through its #! line, so it needs the execute bit.
  // game.db can be empty, because the install status cases below only depend on its presence.
  void install_game(const std::string& slug, bool with_database = true) {
    write_file(edition(slug) / "qvl.exe", kGameScript);
    fs::permissions(edition(slug) / "qvl.exe", fs::perms::owner_all);
    if (with_database) write_file(edition(slug) / "game.db", "");
  }

  // Waits for the script to report itself and returns the parsed report. The script writes to a
  // .part file and renames it, so a record that exists is also complete. A timeout is reported
  // with EXPECT, since ASSERT can't be used in a function that returns a value.
  LaunchRecord wait_for_launch(const std::string& slug) {
    fs::path record = edition(slug) / "launch_record.txt";
    EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << slug;
    LaunchRecord out;
    std::istringstream lines(read_file(record));
    std::getline(lines, out.working_dir);
    std::getline(lines, out.program);
    // One line is one argument, so this only works for tokens without a line break.
    for (std::string line; std::getline(lines, line);) out.lines.push_back(line);
    // The script prints its process id last. It has to be read before the next line drops it from
    // the list.
    if (!out.lines.empty()) out.pid = std::stoi(out.lines.back());
    if (!out.lines.empty()) out.lines.pop_back();
    // Removed so that the next start in the same directory is waited for anew and not answered by
    // this old record.
    fs::remove(record);
    return out;
  }

  // The file stays after the game has ended. A test that starts the same edition again has to
  // remove it, or the new script leaves its loop at once.
  void stop_game(const std::string& slug) { write_file(edition(slug) / "stop", ""); }

  // Held by shared_ptr because check_for_updates is given the pointer itself, while the other
  // functions take the app by reference. The qvl_launcher file is never created; only its parent
  // directory matters here.
  std::shared_ptr<MemoryApp> app_ =
      std::make_shared<MemoryApp>(launcher_dir() / "qvl_launcher", temp_root().app_data());
};

// Signal 0 delivers nothing and only checks whether the process exists. A zombie still exists for
// this check, so true means that the child has ended and has also been reaped.
bool process_is_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The function works on text alone, so Windows paths can be checked on any system. The prefix
// before a drive is dropped, the UNC form turns back into two leading backslashes, and the device
// prefix with a dot or a prefix without its last backslash stays as it is.
TEST(ExtendedLengthPrefix, IsRemovedFromWindowsDirectoryTexts) {
  struct Case {
    const char* dir;
    const char* expected;
  };
  const Case cases[] = {
      {R"(C:\Games\Launcher)", R"(C:\Games\Launcher)"},
      {R"(\\?\C:\Games\Launcher)", R"(C:\Games\Launcher)"},
      {R"(\\?\UNC\server\share\Launcher)", R"(\\server\share\Launcher)"},
      {R"(\\server\share\Launcher)", R"(\\server\share\Launcher)"},
      {R"(\\.\C:\Games)", R"(\\.\C:\Games)"},
      {R"(\\?)", R"(\\?)"},
      {"/opt/quorvale", "/opt/quorvale"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_extended_length_prefix(c.dir), c.expected) << c.dir;
}

// A slug has to name exactly one directory right below the launcher. Separators and a colon are
// refused, and so is ".." anywhere in the text, which is why "1..2" fails while ".hidden" passes.
TEST_F(EditionsTest, InstallDirIsADirectChildForEveryAcceptedSlug) {
  struct Case {
    std::string slug;
    std::string error;  // empty: accepted
  };
  // The slug with a NUL needs explicit lengths, since a plain literal would end at the NUL. The
  // slug has 5 characters and the message 24, which are 19 for the text before the slug plus those
  // 5.
  const Case cases[] = {
      {"qvl", ""},
      {"qvl_fnf", ""},
      {".hidden", ""},
      {"", "Game slug is empty"},
      {"a/b", "Invalid game slug: a/b"},
      {"a\\b", "Invalid game slug: a\\b"},
      {"..", "Invalid game slug: .."},
      {"1..2", "Invalid game slug: 1..2"},
      {"...", "Invalid game slug: ..."},
      {"C:", "Invalid game slug: C:"},
      {"/", "Invalid game slug: /"},
      {".", "Invalid game slug: ."},
      {std::string("qvl\0x", 5), std::string("Invalid game slug: qvl\0x", 24)},
  };
  for (const auto& c : cases) {
    auto dir = game_install_dir(*app_, c.slug);
    if (c.error.empty()) {
      ASSERT_TRUE(dir) << c.slug;
      EXPECT_EQ(*dir, launcher_dir() / c.slug);
      EXPECT_FALSE(fs::exists(*dir));  // nothing is created
    } else {
      ASSERT_FALSE(dir) << c.slug;
      EXPECT_EQ(dir.error(), c.error);
      // A start reports the slug error itself and not a missing executable, so the slug is checked
      // before any file is looked for. The two yes-or-no questions below have no way to report an
      // error and answer false.
      auto started = start_game(*app_, c.slug, "t");
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_FALSE(is_game_installed(*app_, c.slug));
      EXPECT_FALSE(has_incomplete_patch_marker(*app_, c.slug));
    }
  }
}

// The shell's answer for the executable, including failure.
class ExecutableApp final : public AppHandle {
 public:
  explicit ExecutableApp(Result<fs::path> executable) : executable_(std::move(executable)) {}
  void emit(std::string_view, const Json&) override {}
  Result<fs::path> executable_path() const override { return executable_; }
  Result<fs::path> app_data_dir() const override { return fail("none"); }
  void spawn(std::function<void()> task) override { task(); }
  // Runs the work and its completion on the caller's thread before returning, so nothing is left
  // pending when a test ends.
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    work();
    done(std::nullopt);
  }
  const config::AppConfig& config() const override { return config_; }
  Result<void> restart() override { return fail("none"); }
  void exit(int) override {}

 private:
  Result<fs::path> executable_;
  config::AppConfig config_ = MemoryApp::offline_config();
};

// The install directory is the parent of the launcher's own path. Both a failed lookup of that
// path and a path without a usable parent have to come back as an error that quotes the cause.
TEST(InstallDir, FailsWhenTheLauncherPathIsUnusable) {
  struct Case {
    Result<fs::path> executable;
    const char* error;
  };
  // A bare file name has an empty parent path. The root is different: its parent_path() is "/"
  // again, so testing for an empty parent alone would accept it.
  const Case cases[] = {
      {fail("No such file or directory (os error 2)"),
       "Failed to resolve launcher binary path: No such file or directory (os error 2)"},
      {fs::path("qvl_launcher"), "Failed to resolve launcher install directory from qvl_launcher"},
      {fs::path("/"), "Failed to resolve launcher install directory from /"},
  };
  for (const auto& c : cases) {
    ExecutableApp app(c.executable);
    auto dir = game_install_dir(app, "qvl");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), c.error);
  }
}

// Setting the marker returns nothing to check, so the test looks at the files. A missing edition
// directory is neither an error nor created by it.
TEST_F(EditionsTest, MarkerIsWrittenRemovedAndNeverFails) {
  // Setting takes the directory as text while asking takes the app and a slug. Both have to lead
  // to the same file for the checks below to hold.
  std::string dir = edition("qvl").string();
  set_incomplete_patch_marker(dir, true);  // the directory does not exist yet
  EXPECT_FALSE(fs::exists(edition("qvl")));

  fs::create_directories(edition("qvl"));
  set_incomplete_patch_marker(dir, true);
  EXPECT_EQ(read_file(edition("qvl") / ".qvl_patch_incomplete"), "1");
  EXPECT_TRUE(has_incomplete_patch_marker(*app_, "qvl"));
  // A second write replaces the first one; appending would leave "11" in the file.
  set_incomplete_patch_marker(dir, true);
  EXPECT_EQ(read_file(edition("qvl") / ".qvl_patch_incomplete"), "1");

  set_incomplete_patch_marker(dir, false);
  EXPECT_FALSE(has_incomplete_patch_marker(*app_, "qvl"));
  set_incomplete_patch_marker(dir, false);  // already gone: silent

  fs::create_directories(edition("qvl") / ".qvl_patch_incomplete");  // any kind of entry counts
  EXPECT_TRUE(has_incomplete_patch_marker(*app_, "qvl"));
}

TEST_F(EditionsTest, InstallStatusAndGameStateDecisions) {
  // Powers of two, so that a case can combine them with |. A directory named qvl.exe doesn't count
  // as the executable, a link to a regular file does, and a marker counts as a file or as a
  // directory.
  enum Files { kNone = 0, kExe = 1, kDb = 2, kMarker = 4, kExeIsDir = 8, kExeIsLink = 16, kMarkerIsDir = 32 };
  struct Case {
    int files;
    // nullopt means that no version is stored for the edition. The game state is then NotInstalled
    // even with both files in place.
    std::optional<std::string> stored;
    const char* check_version;
    const char* status;
    const char* state;
  };
  const char* not_installed = R"({"type":"NotInstalled"})";
  const Case cases[] = {
      {kNone, std::nullopt, "", "NOT_INSTALL", not_installed},
      {kNone, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
      {kExe, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
      {kDb, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
      {kExeIsDir | kDb, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
      {kExe | kDb, "1.2.0", "1.2.0", "READY", R"({"type":"Ready","data":{"version":"1.2.0"}})"},
      {kExeIsLink | kDb, "1.2.0", "1.2.0", "READY", R"({"type":"Ready","data":{"version":"1.2.0"}})"},
      {kExe | kDb, "1.2.0", "1.3.0", "NEEDS_PATCH", R"({"type":"Ready","data":{"version":"1.2.0"}})"},
      {kExe | kDb, "1.2.0", "1.2.0 ", "NEEDS_PATCH", R"({"type":"Ready","data":{"version":"1.2.0"}})"},
      {kExe | kDb, "", "1.2.0", "NOT_INSTALL", not_installed},
      {kExe | kDb, "", "", "READY", not_installed},
      {kExe | kDb, std::nullopt, "", "READY", not_installed},
      {kExe | kDb, std::nullopt, "1.2.0", "NOT_INSTALL", not_installed},
      {kExe | kDb | kMarker, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
      {kExe | kDb | kMarkerIsDir, "1.2.0", "1.2.0", "NOT_INSTALL", not_installed},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own edition, so neither files nor a stored version carry over. The index
    // is already advanced here, so the messages below subtract 1: the first case uses edition_0
    // and is reported as case 0.
    std::string slug = "edition_" + std::to_string(index++);
    fs::create_directories(edition(slug));
    if (c.files & kExe) write_file(edition(slug) / "qvl.exe", "game");
    if (c.files & kDb) write_file(edition(slug) / "game.db", "");
    if (c.files & kMarker) write_file(edition(slug) / ".qvl_patch_incomplete", "1");
    if (c.files & kMarkerIsDir) fs::create_directories(edition(slug) / ".qvl_patch_incomplete");
    if (c.files & kExeIsDir) fs::create_directories(edition(slug) / "qvl.exe");
    if (c.files & kExeIsLink) {
      // The real file lies outside the edition directory, so the check has to follow the link to
      // find a regular file.
      write_file(launcher_dir() / "real_game", "game");
      fs::create_symlink(launcher_dir() / "real_game", edition(slug) / "qvl.exe");
    }
    if (c.stored) {
      ASSERT_TRUE(set_game_version(slug, *c.stored));
    }

    auto status = get_install_status(*app_, slug, c.check_version);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.status) << "case " << index - 1;
    EXPECT_EQ(to_json(get_game_state(*app_, slug)).dump(), c.state) << "case " << index - 1;
  }
  EXPECT_EQ(app_->events().size(), 0u);  // asking stores and emits nothing
}

// A patch in progress or an error is returned as stored, whichever edition is asked about. qvl_stg
// is fully installed with a version, so deciding from its files would answer Ready and the loop
// would fail.
TEST_F(EditionsTest, StoredPatchingOrErrorAnswersForEveryEdition) {
  install_game("qvl_stg");
  ASSERT_TRUE(set_game_version("qvl_stg", "3.0.0"));
  const GameState shown_everywhere[] = {
      Patching{Scanning{FetchingManifest{}}},
      Patching{Processing{{1, 2, 0, 5.5}, {0, 1, 0, 2}}},
      Patching{Cancelling{}},
      ErrorState{"Failed to load manifest: x", true},
  };
  for (const auto& state : shown_everywhere) {
    set_game_state(*app_, state);
    EXPECT_EQ(to_json(get_game_state(*app_, "qvl_stg")).dump(), to_json(state).dump());
  }
  set_game_state(*app_, Ready{"9.9.9"});  // a resting state is decided afresh per edition
  // The files and the stored 3.0.0 decide here, not the 9.9.9 in the stored state. For qvl nothing
  // is installed, so the same stored state gives NotInstalled.
  EXPECT_EQ(to_json(get_game_state(*app_, "qvl_stg")).dump(), R"({"type":"Ready","data":{"version":"3.0.0"}})");
  EXPECT_EQ(to_json(get_game_state(*app_, "qvl")).dump(), R"({"type":"NotInstalled"})");
}

// The token has to arrive unchanged as one argument after --token. The list holds quotes, blanks,
// backticks and a $ that a shell would interpret, a token that looks like the option itself, and
// text outside ASCII.
TEST_F(EditionsTest, StartGamePassesTheTokenAsTwoArgumentsInTheEditionDirectory) {
  install_game("qvl");
  const std::string tokens[] = {"abc.def", "", "a b;c'$HOME\"`id`", "--token", "Ünïcødé"};
  for (const auto& token : tokens) {
    auto started = start_game(*app_, "qvl", token);
    ASSERT_TRUE(started) << started.error();
    auto record = wait_for_launch("qvl");
    // The script reports pwd -P, which resolves links, so the expected path has to be made
    // canonical too or a temporary directory behind a link would not match.
    EXPECT_EQ(record.working_dir, fs::canonical(edition("qvl")).string());
    EXPECT_EQ(record.lines, (std::vector<std::string>{"2", "[--token]", "[" + token + "]"}));
    EXPECT_TRUE(is_game_running());
    stop_game("qvl");
    EXPECT_TRUE(eventually([] { return !is_game_running(); }));
    EXPECT_FALSE(is_game_running());  // stays false after the exit
    EXPECT_TRUE(eventually([&] { return process_is_gone(record.pid); }));  // reaped, no zombie
    // Otherwise the script of the next round would end right after writing its record, and the
    // check that the game is running could fail.
    fs::remove(edition("qvl") / "stop");
  }
}

// Only one game is followed at a time, and a new start takes over from the earlier one. The
// earlier process still has to be reaped when it ends, although its exit no longer affects
// is_game_running().
TEST_F(EditionsTest, TwoStartsFollowOnlyTheSecondAndLeaveNoZombie) {
  install_game("qvl");
  install_game("qvl_fnf");
  ASSERT_TRUE(start_game(*app_, "qvl", "first"));
  // Waiting here gives the first process id and proves that this game was up before the second
  // start replaced it.
  auto first = wait_for_launch("qvl");
  ASSERT_TRUE(start_game(*app_, "qvl_fnf", "second"));
  auto second = wait_for_launch("qvl_fnf");
  EXPECT_TRUE(is_game_running());

  stop_game("qvl_fnf");
  EXPECT_TRUE(eventually([] { return !is_game_running(); }));
  EXPECT_FALSE(process_is_gone(first.pid));  // the first game keeps running
  EXPECT_FALSE(is_game_running());

  stop_game("qvl");
  EXPECT_TRUE(eventually([&] { return process_is_gone(first.pid) && process_is_gone(second.pid); }));
  EXPECT_FALSE(is_game_running());
}

// Every refused start happens while a good game runs, so the last check shows that a failure
// leaves the followed process in place.
TEST_F(EditionsTest, FailedStartsSayWhyAndKeepTheRunningGame) {
  install_game("qvl");
  ASSERT_TRUE(start_game(*app_, "qvl", "t"));
  wait_for_launch("qvl");

  // A directory named qvl.exe gets the same message as a missing file, because only a regular file
  // counts as the executable.
  fs::create_directories(edition("dir_exe") / "qvl.exe");
  write_file(edition("not_a_program") / "qvl.exe", "M");  // one byte: neither "MZ" nor a script
  // The execute bit is set so that the system gets as far as judging the content. Without it the
  // error could be about permission instead of format.
  fs::permissions(edition("not_a_program") / "qvl.exe", fs::perms::owner_all);
  // Game files that live elsewhere, reached through a link or a second name:
  // their modes belong to those other files, so they are not made executable.
  const fs::path link_target = launcher_dir() / "link_target";
  const fs::path second_name = launcher_dir() / "second_name";
  // No execute bit for anyone. The same value is compared after the starts, so any change of mode
  // made through the link or the second name would be noticed.
  const fs::perms elsewhere_perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const auto& elsewhere : {link_target, second_name}) {
    write_file(elsewhere, kGameScript);
    fs::permissions(elsewhere, elsewhere_perms);
  }
  fs::create_directories(edition("linked"));
  fs::create_symlink(link_target, edition("linked") / "qvl.exe");
  fs::create_directories(edition("hard_linked"));
  fs::create_hard_link(second_name, edition("hard_linked") / "qvl.exe");
  auto start_failed = [&](const std::string& slug, const std::string& why) {
    return "Failed to start game at " + (edition(slug) / "qvl.exe").string() + ": " + why;
  };
  struct Case {
    std::string slug;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "Game executable not found at " + (edition("missing") / "qvl.exe").string()},
      {"dir_exe", "Game executable not found at " + (edition("dir_exe") / "qvl.exe").string()},
      {"not_a_program", start_failed("not_a_program", "Exec format error (os error 8)")},
      {"linked", start_failed("linked", "Permission denied (os error 13)")},
      {"hard_linked", start_failed("hard_linked", "Permission denied (os error 13)")},
      {"a/b", "Invalid game slug: a/b"},
  };
  for (const auto& c : cases) {
    auto started = start_game(*app_, c.slug, "t");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // fs::status follows links and reports on the file itself, so this reads the mode of the real
  // targets after the failed starts.
  EXPECT_EQ(fs::status(link_target).permissions(), elsewhere_perms);
  EXPECT_EQ(fs::status(second_name).permissions(), elsewhere_perms);
  EXPECT_TRUE(is_game_running());  // GAME_PROCESS is unchanged by a failed start
}

// A Windows "qvl.exe" starts under Wine: the program QVL_WINE names, else
// `wine` on PATH. Each case sets PATH and QVL_WINE for this process, whose
// current directory holds a stand-in "wine" too, so a relative PATH entry
// that would find it shows up as a wrong start.
class WineStartTest : public EditionsTest {
 protected:
  // The base setup runs first because it empties the launcher directory; the files written here
  // would otherwise be lost. PATH and the current directory are kept for TearDown before a test
  // changes them.
  void SetUp() override {
    EditionsTest::SetUp();
    saved_path_ = std::getenv("PATH");
    saved_cwd_ = fs::current_path();
    // The content holds NUL bytes, so the length of 6 is given explicitly. It begins with "MZ",
    // the mark of a Windows program, which sends the start through Wine.
    write_file(edition("qvl") / "qvl.exe", std::string("MZ\x90\0\x03\0", 6));
    write_file(edition("qvl") / "game.db", "");
    fs::permissions(edition("qvl") / "qvl.exe", kWindowsProgramPerms);
  }
  void TearDown() override {
    // Games are ended first. The current directory is then left, because it lies inside the
    // launcher directory, which the next setup deletes.
    EditionsTest::TearDown();
    fs::current_path(saved_cwd_);
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QVL_WINE");
  }

  // Uses the game script as the Wine program, so wait_for_launch also shows what Wine was given.
  // Without the execute bit the file exists but a search has to pass over it.
  static void stand_in(const fs::path& program, bool executable = true) {
    write_file(program, kGameScript);
    fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }

  // Deliberately without an execute bit: Wine reads the file, so a start has to work and leave
  // this mode alone.
  static constexpr fs::perms kWindowsProgramPerms =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  std::string saved_path_;
  fs::path saved_cwd_;
};

// A QVL_WINE with a value is used instead of the search for wine, and a wrong one fails without
// falling back to PATH. A bare name such as wine-staging is searched on PATH, while
// ./wine-staging, having a slash, is taken from the current directory.
TEST_F(WineStartTest, TheSettingWinsThenWineOnPathAndWithoutWineTheStartSaysSo) {
  const fs::path with_wine = launcher_dir() / "with_wine";
  const fs::path without_wine = launcher_dir() / "without_wine";
  const fs::path elsewhere = launcher_dir() / "elsewhere";
  stand_in(with_wine / "wine");
  stand_in(with_wine / "wine-staging");
  stand_in(without_wine / "wine", false);  // there, but not a program
  stand_in(elsewhere / "my-wine");
  fs::current_path(with_wine);
  const std::string path_with_wine = with_wine.string() + ":" + saved_path_;  // the stand-ins need sh tools
  const std::string executable = (edition("qvl") / "qvl.exe").string();
  const std::string start_failed = "Failed to start game at " + executable + ": Wine is needed to start the game on Linux, ";

  struct Case {
    std::string path;
    std::optional<std::string> setting;
    fs::path program;  // empty: the start fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {path_with_wine, std::nullopt, with_wine / "wine", ""},
      {path_with_wine, "", with_wine / "wine", ""},
      {path_with_wine, (elsewhere / "my-wine").string(), elsewhere / "my-wine", ""},
      {path_with_wine, "wine-staging", with_wine / "wine-staging", ""},
      {without_wine.string() + ":" + saved_path_, "./wine-staging", with_wine / "wine-staging", ""},
      {without_wine.string(), std::nullopt, "",
       start_failed + "and no \"wine\" program was found on PATH (install Wine, or set QVL_WINE to the Wine program)"},
      {".::" + without_wine.string(), std::nullopt, "",
       start_failed + "and no \"wine\" program was found on PATH (install Wine, or set QVL_WINE to the Wine program)"},
      {path_with_wine, (elsewhere / "missing").string(), "",
       start_failed + "and QVL_WINE names \"" + (elsewhere / "missing").string() +
           "\", which is not an executable program"},
      {path_with_wine, "wine-missing", "",
       start_failed + "and QVL_WINE names \"wine-missing\", which is not an executable program"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    ::setenv("PATH", c.path.c_str(), 1);
    // Each case sets or removes the variable, so a setting from the case before can't decide this
    // one.
    if (c.setting) ::setenv("QVL_WINE", c.setting->c_str(), 1);
    else ::unsetenv("QVL_WINE");

    auto started = start_game(*app_, "qvl", "a token");
    if (c.program.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_FALSE(is_game_running());
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    auto record = wait_for_launch("qvl");
    // Compares the files and not the text of their paths, since a relative setting can name the
    // same program in other words.
    EXPECT_TRUE(fs::equivalent(record.program, c.program)) << record.program;
    EXPECT_EQ(record.working_dir, fs::canonical(edition("qvl")).string());
    // Wine gets the full path of the game first, followed by the usual two arguments. That makes
    // 3, with the blank in the token kept inside one argument.
    EXPECT_EQ(record.lines, (std::vector<std::string>{"3", "[" + executable + "]", "[--token]", "[a token]"}));
    EXPECT_TRUE(is_game_running());  // the wine process is the one followed
    stop_game("qvl");
    EXPECT_TRUE(eventually([] { return !is_game_running(); }));
    EXPECT_TRUE(eventually([&] { return process_is_gone(record.pid); }));
    fs::remove(edition("qvl") / "stop");
  }
  EXPECT_EQ(fs::status(edition("qvl") / "qvl.exe").permissions(), kWindowsProgramPerms);  // Wine needs no bit
}

TEST(GameProcess, NotRunningBeforeAnyStart) {
  // In a fresh process, so that no other test's game is seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer leaves the child process as its exit code, where 0 means that no game was running.
  EXPECT_EXIT(std::exit(is_game_running() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

// The running game is looked at before the patch state: when both apply, the outcome and the
// message are about the game. A stored error doesn't hold the check back.
TEST_F(EditionsTest, UpdateCheckIsSkippedWhileTheGameRunsOrAPatchIsInProgress) {
  struct Case {
    bool game_running;
    std::optional<GameState> state;
    UpdateCheck expected;
    const char* printed;
  };
  const Case cases[] = {
      {true, NotInstalled{}, UpdateCheck::SkippedGameRunning, "Skipping update check - game is currently running\n"},
      {true, Patching{Cancelling{}}, UpdateCheck::SkippedGameRunning,
       "Skipping update check - game is currently running\n"},
      {false, Patching{Cancelling{}}, UpdateCheck::SkippedPatching,
       "Skipping update check - game patching in progress\n"},
      {false, Patching{Scanning{PlanningWork{}}}, UpdateCheck::SkippedPatching,
       "Skipping update check - game patching in progress\n"},
      {false, ErrorState{"e", true}, UpdateCheck::Started, ""},
      {false, Ready{"1.0.0"}, UpdateCheck::Started, ""},
      {false, NotInstalled{}, UpdateCheck::Started, ""},
  };
  install_game("qvl");
  for (const auto& c : cases) {
    if (c.game_running) {
      ASSERT_TRUE(start_game(*app_, "qvl", "t"));
      wait_for_launch("qvl");
    }
    if (c.state) set_game_state(*app_, *c.state);
    // Created after the game has started and the state is set, so that it holds only what the
    // update check prints.
    console::Capture capture;
    UpdateCheck outcome = check_for_updates(app_);
    std::string printed = capture.out_text();
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(printed, c.printed);
    if (c.game_running) {
      stop_game("qvl");
      // A game still running would turn the next case into SkippedGameRunning, so the test stops
      // here instead of going on with a misleading failure.
      ASSERT_TRUE(eventually([] { return !is_game_running(); }));
      fs::remove(edition("qvl") / "stop");
    }
  }
}

}  // namespace
}  // namespace qvl
