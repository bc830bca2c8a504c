// A patch job killed at any moment and then run again ends with every file
// byte-identical to the manifest's content: the job runs in a child process,
// is killed (SIGKILL) when it reaches a chosen step (a printed line, or the
// creation of a file in the edition directory), and the next run finishes
// the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "patcher_e2e/e2e_fixture.h"

extern char** environ;

namespace qvl::e2e {
namespace {

fs::path runner_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "qvl_patch_runner";
}

struct KillPoint {
  const char* trigger;  // a piece of the line after which the child dies
  int occurrence;
  // Or: the name of an entry whose creation in the edition directory kills it.
  const char* created = nullptr;
};

constexpr KillPoint kRunToTheEnd{"", 0};

// A watch for entries created in one folder.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;
  int fd() const { return fd_; }

  // True when the events waiting hold the creation of `name`.
  bool saw(const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// What the test does after a line the child printed.
enum class LineAction { Continue, Kill };
using LineHandler = std::function<LineAction(const std::string& line)>;

struct ChildEnd {
  bool killed = false;  // killed by the test before it ended
  int status = 0;       // as waitpid gives it
};

// Runs the job in a child process, handing each line it prints to
// `on_line`; kills it when that asks for it, or when an entry named
// `created` appears in the edition directory (when given).
ChildEnd run_child(const PatchJob& job, const char* created, const LineHandler& on_line) {
  std::optional<CreationWatch> watch;
  if (created != nullptr) {
    fs::create_directories(job.install_dir);
    watch.emplace(job.install_dir);
    if (watch->fd() < 0) {
      ADD_FAILURE() << "cannot watch " << job.install_dir;
      return {};
    }
  }
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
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
    return {};
  }

  ChildEnd end;
  std::string pending;
  char buffer[4096];
  pollfd waits[2] = {{pipe_ends[0], POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
  while (!end.killed) {
    if (::poll(waits, watch ? 2 : 1, -1) < 0) continue;
    if (watch && (waits[1].revents & POLLIN) != 0 && watch->saw(created)) {
      ::kill(pid, SIGKILL);
      end.killed = true;
      break;
    }
    if (waits[0].revents == 0) continue;
    ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t line_end; (line_end = pending.find('\n')) != std::string::npos;
         pending.erase(0, line_end + 1)) {
      if (!end.killed && on_line(pending.substr(0, line_end)) == LineAction::Kill) {
        ::kill(pid, SIGKILL);
        end.killed = true;
      }
    }
  }
  ::close(pipe_ends[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

// Runs the job in a child process; kills it at `point` (never, for an empty
// trigger). Returns true when the child was killed before it ended.
bool run_child_until(const PatchJob& job, const KillPoint& point) {
  int seen = 0;
  ChildEnd end = run_child(job, point.created, [&](const std::string& line) {
    bool matches = point.trigger[0] != '\0' && line.find(point.trigger) != std::string::npos;
    return matches && ++seen == point.occurrence ? LineAction::Kill : LineAction::Continue;
  });
  return end.killed && WIFSIGNALED(end.status);
}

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
      if (run_child_until(job(version), point)) ++killed;
      EXPECT_FALSE(fs::exists(game_dir_) && !tree_differences(expected, game_dir_).empty() && !marker_set())
          << "an unfinished edition must stay marked (after " << point.trigger << ")";
    }
    EXPECT_GE(killed, 5) << "too few kill points were reached";
    std::printf("killed %d runs\n", killed);
    EXPECT_FALSE(run_child_until(job(version), kRunToTheEnd));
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

// The first creation of game.db: the new empty file, the transaction that
// creates its tables, and the switch to write-ahead logging.
constexpr KillPoint kDatabaseCreation[] = {
    {"", 0, "game.db"}, {"", 0, "game.db-journal"}, {"", 0, "game.db-wal"}};

std::string describe(const KillPoint& point) {
  if (point.created != nullptr) return std::string("creation of ") + point.created;
  return "line " + std::to_string(point.occurrence) + " with \"" + point.trigger + "\"";
}

// Each kill moment on its own, from the same starting point; one more run
// must then bring the edition to its manifest's content, byte for byte.
class KillMoments : public CrashRecovery {
 protected:
  struct Tally {
    int tried = 0;      // moments the run reached and was killed at
    int identical = 0;  // of those, editions byte-identical after one more run
  };

  // Starts each moment in an edition directory of its own: a copy of
  // `installed` (stored as `installed_version`), or none for a fresh install.
  Tally kill_each_then_run_once(const std::vector<KillPoint>& points, const std::string& version,
                                const fs::path& expected, fs::path installed = {},
                                const std::string& installed_version = {}) {
    Tally tally;
    const std::string first_slug = slug_;
    for (std::size_t i = 0; i < points.size(); ++i) {
      slug_ = first_slug + "_" + std::to_string(++moments_);
      game_dir_ = root_ / "launcher" / slug_;
      if (!installed.empty()) {
        fs::copy(installed, game_dir_, fs::copy_options::recursive);
        EXPECT_TRUE(set_game_version(slug_, installed_version).ok());
      }
      if (!run_child_until(job(version), points[i])) continue;  // the run ended before that moment
      ++tally.tried;
      EXPECT_FALSE(run_child_until(job(version), kRunToTheEnd));
      auto differences = tree_differences(expected, game_dir_);
      bool identical = differences.empty() && !marker_set() && get_game_version(slug_) == version;
      EXPECT_TRUE(identical) << "killed at " << describe(points[i]) << ": "
                             << testing::PrintToString(differences);
      if (identical) ++tally.identical;
    }
    slug_ = first_slug;
    game_dir_ = root_ / "launcher" / slug_;
    return tally;
  }

  int moments_ = 0;
};

TEST_F(KillMoments, EachMomentOfAFreshInstallOrAnUpdateIsRepairedByOneMoreRun) {
  packer::TreeOptions tree = small_tree(33);
  tree.small.count = 24;
  fs::path v1 = make_edition("v1", tree);
  packer::MutateOptions mutation;
  mutation.chunk_size = small_pack().chunk_size;
  mutation.changed_chunk_fraction = 0.3;
  mutation.added_max_size = 64u << 10;
  ASSERT_TRUE(packer::mutate_tree(v1, source_of("v2"), mutation).ok());
  pack_edition("v2");
  serve("v1");
  run("1.0.0");  // the installed v1 that every update moment starts from
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();

  std::vector<KillPoint> fresh_points(std::begin(kDatabaseCreation), std::end(kDatabaseCreation));
  fresh_points.insert(fresh_points.end(), std::begin(kKillPoints), std::end(kKillPoints));
  Tally fresh = kill_each_then_run_once(fresh_points, "1.0.0", v1);
  serve("v2");
  Tally update = kill_each_then_run_once({std::begin(kKillPoints), std::end(kKillPoints)}, "2.0.0",
                                         source_of("v2"), game_dir_, "1.0.0");

  std::printf("kill moments of a fresh install: %d, byte-identical after one more run: %d\n", fresh.tried,
              fresh.identical);
  std::printf("kill moments of an update: %d, byte-identical after one more run: %d\n", update.tried,
              update.identical);
  EXPECT_GE(fresh.tried, 9) << "too few moments of the fresh install were reached";
  EXPECT_GE(update.tried, 6) << "too few moments of the update were reached";
}

// Two launchers patching one edition directory: while the first, a process
// of its own, is in its run, the second (this process) is refused at once
// and changes nothing; the first then ends as if it had been alone.
TEST_F(PatchJobE2E, ASecondLauncherIsRefusedWhileAnotherPatchesTheDirectory) {
  fs::path source = make_edition("v1", small_tree(34));
  serve("v1");
  server_->hold_all_but({});  // keeps the first run inside its run
  bool second_ran = false;
  Printed second;
  ChildEnd first = run_child(job("1.0.0"), nullptr, [&](const std::string& line) {
    if (!second_ran && line.find("Opening game database at") != std::string::npos) {
      second_ran = true;
      second = run_capturing("1.0.0");
      server_->release_all();
    }
    return LineAction::Continue;
  });

  ASSERT_TRUE(second_ran) << "the first run never opened game.db";
  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  const std::string refusal = "Another launcher is patching " + game_dir_.string() +
                              ". Wait until it has stopped, then try again.";
  EXPECT_EQ(last_state()["data"]["message"], refusal);
  EXPECT_EQ(second.out.find("Opening game database"), std::string::npos) << "the second run went on";
  EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << "the first run did not finish";
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_FALSE(marker_set());
  EXPECT_EQ(get_game_version(slug_), "1.0.0");
}

}  // namespace
}  // namespace qvl::e2e
