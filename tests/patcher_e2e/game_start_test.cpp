// The game as the patcher installs it starts: a script "qvl.exe" arrives
// without an execute bit, like every file the patcher writes, and runs with
// its token in the edition directory; only its own mode changes.
#include <gtest/gtest.h>

#include "editions/editions.h"
#include "patcher_e2e/e2e_fixture.h"
#include "support/eventually.h"

namespace qvl::e2e {
namespace {

// Records its working directory and arguments, then runs until a file "stop"
// appears beside it.
constexpr const char* kGameScript = R"(#!/bin/sh
{ pwd -P; echo "$#"; for a in "$@"; do printf '[%s]\n' "$a"; done; } > launch_record.part
mv launch_record.part launch_record.txt
while [ ! -e stop ]; do sleep 0.02; done
)";

constexpr fs::perms kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST_F(PatchJobE2E, InstalledScriptGameStartsWithItsTokenInTheEditionDirectory) {
  write_bytes(source_of("v1") / "qvl.exe", kGameScript);
  write_bytes(source_of("v1") / "data" / "notes.txt", "not a program");
  pack_edition("v1");
  serve("v1");
  run_capturing("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
  const fs::path game = game_dir_ / "qvl.exe";
  const fs::path data = game_dir_ / "data" / "notes.txt";
  const fs::perms installed = permissions_of(game);
  const fs::perms data_installed = permissions_of(data);
  ASSERT_EQ(installed & kAnyExecute, fs::perms::none) << "the patcher writes no execute bit";

  auto started = start_game(*app_, slug_, "a token");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(is_game_running());
  const fs::path record = game_dir_ / "launch_record.txt";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(read_bytes(record), fs::canonical(game_dir_).string() + "\n2\n[--token]\n[a token]\n");
  EXPECT_EQ(permissions_of(game), installed | fs::perms::owner_exec);
  EXPECT_EQ(permissions_of(data), data_installed);

  write_bytes(game_dir_ / "stop", "");
  EXPECT_TRUE(test::eventually([] { return !is_game_running(); }));
}

}  // namespace
}  // namespace qvl::e2e
