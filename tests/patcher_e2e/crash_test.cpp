// A patch job killed at any moment and then run again ends with every file
// byte-identical to the manifest's content: the job runs in a child process,
// is killed (SIGKILL) when it reaches a chosen step, and the next run
// finishes the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "patcher_e2e/e2e_fixture.h"

extern char** environ;

namespace qvl::e2e {
namespace {

fs::path runner_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "qvl_patch_runner";
}

// Runs the job in a child process; kills it once the `occurrence`-th line
// holding `trigger` has been printed (never, for an empty trigger).
// Returns true when the child was killed before it ended.
bool run_child_until(const PatchJob& job, const std::string& trigger, int occurrence) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::string program = runner_path().string();
  std::string app_data = app_data_dir().string();
  std::vector<std::string> arguments{program, job.install_dir, job.slug, job.version,
                                     job.manifest_url, job.chunks_url, app_data};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    ADD_FAILURE() << "cannot start " << program;
    return false;
  }

  bool killed = false;
  int seen = 0;
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      bool matches = !trigger.empty() && pending.substr(0, end).find(trigger) != std::string::npos;
      if (matches && ++seen == occurrence) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    if (killed) break;
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status);
}

struct KillPoint {
  const char* trigger;  // a piece of the line after which the child dies
  int occurrence;
};

// Moments through the whole run: planning, downloads, assembly (before and
// after files are recorded and bundles deleted), and the steps after it.
constexpr KillPoint kKillPoints[] = {
    {"Loaded chunk index", 1},        {"Downloaded bundle", 1}, {"Stored bundle", 2},
    {"] Assembled ", 1},              {"Deleted bundle", 1},    {"] Assembled ", 5},
    {"Stored bundle", 6},             {"] Assembled ", 12},     {"Purging obsolete files", 1},
};

class CrashRecovery : public PatchJobE2E {
 protected:
  // Kills a run at each point in turn (each on the state the previous one
  // left), then lets one run finish and compares the tree.
  void kill_everywhere_then_finish(const std::string& version, const fs::path& expected) {
    int killed = 0;
    for (const KillPoint& point : kKillPoints) {
      if (run_child_until(job(version), point.trigger, point.occurrence)) ++killed;
      EXPECT_FALSE(fs::exists(game_dir_) && !tree_differences(expected, game_dir_).empty() && !marker_set())
          << "an unfinished edition must stay marked (after " << point.trigger << ")";
    }
    EXPECT_GE(killed, 5) << "too few kill points were reached";
    std::printf("killed %d runs\n", killed);
    EXPECT_FALSE(run_child_until(job(version), "", 0));
    EXPECT_EQ(tree_differences(expected, game_dir_), std::vector<std::string>{});
    EXPECT_FALSE(marker_set());
    EXPECT_EQ(get_game_version(slug_), version);

    // And what is recorded agrees with the disk: a further run has nothing to do.
    Printed again = run_capturing(version);
    EXPECT_NE(again.out.find("No files to assemble!\n"), std::string::npos);
    EXPECT_EQ(tree_differences(expected, game_dir_), std::vector<std::string>{});
  }
};

TEST_F(CrashRecovery, FreshInstallKilledAtManyPointsEndsIdenticalToTheSource) {
  packer::TreeOptions tree = small_tree(31);
  tree.small.count = 24;
  fs::path source = make_edition("v1", tree);
  serve("v1");
  kill_everywhere_then_finish("1.0.0", source);
}

TEST_F(CrashRecovery, UpdateKilledAtManyPointsEndsIdenticalToTheNewVersion) {
  packer::TreeOptions tree = small_tree(32);
  tree.small.count = 24;
  make_edition("v1", tree);
  packer::MutateOptions mutation;
  mutation.chunk_size = small_pack().chunk_size;
  mutation.changed_chunk_fraction = 0.3;
  mutation.added_max_size = 64u << 10;
  ASSERT_TRUE(packer::mutate_tree(source_of("v1"), source_of("v2"), mutation).ok());
  pack_edition("v2");
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
  serve("v2");
  kill_everywhere_then_finish("2.0.0", source_of("v2"));
}

}  // namespace
}  // namespace qvl::e2e
