// The version switch, as an update's trial start uses it: the real launcher
// and its newer build, started with it, print their versions and end with 0,
// before a display, the application-data folder or any file is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

extern char** environ;

namespace qvl {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = -1;
  std::string out;
};

// This process's environment without a display, with `home` as the home and
// every XDG folder under it.
std::vector<std::string> environment_in(const fs::path& home) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("HOME=") ||
        text.starts_with("XDG_")) {
      continue;
    }
    entries.emplace_back(text);
  }
  entries.push_back("HOME=" + home.string());
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    entries.push_back(std::string(name) + "=" + (home / name).string());
  }
  return entries;
}

// Runs `program --version` in `home`, its output into `out_file`, and waits.
Answer ask_version(const std::string& program, const fs::path& home, const fs::path& out_file) {
  std::vector<std::string> environment = environment_in(home);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string version_switch = "--version";
  char* argv[] = {const_cast<char*>(program.c_str()), version_switch.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Answer answer;
  if (spawned != 0) return answer;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  answer.out = test::read_bytes(out_file);
  return answer;
}

TEST(VersionSwitch, TheLauncherPrintsItsVersionBeforeItTouchesAnything) {
#if !defined(QVL_LAUNCHER) || !defined(QVL_LAUNCHER_NEXT)
  GTEST_SKIP() << "this build has no launcher executable";
#else
  struct Case {
    const char* program;
    const char* printed;
  };
  const Case cases[] = {{QVL_LAUNCHER, "0.22.12\n"}, {QVL_LAUNCHER_NEXT, "0.22.13\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    test::TempFolder home("qvl_version_home"), outputs("qvl_version_out");
    Answer answer = ask_version(c.program, home.path(), outputs / "out");
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, c.printed);
    EXPECT_TRUE(fs::is_empty(home.path())) << "the launcher wrote in its home or working folder";
  }
#endif
}

}  // namespace
}  // namespace qvl
