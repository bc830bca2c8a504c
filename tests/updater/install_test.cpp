// Installation for real: a small program in a temporary folder updates itself
// from a loopback feed, is replaced by the verified package and comes back
// with its arguments, or stays, and still starts, when the package does not
// start here; a restart that fails puts the previous build back; and what
// interrupted installs leave behind goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "elf_image.h"
#include "platform/executable_update.h"
#include "platform/process.h"
#include "stub_package.h"
#include "support/minisign_signer.h"
#include "support/test_files.h"
#include "update_feed.h"

extern char** environ;

namespace qvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `program` with `arguments` and waits for its exit code; -1 when it
// has not ended within a minute (it is then killed).
int run_to_end(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stand-in launcher of generation 1 (version 0.22.12) in a folder of its
// own, and the feed it updates itself from.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::copy_file(QVL_INSTALL_TARGET_V1, program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  void offer(const std::string& version, const std::string& package) {
    feed_.answer_check(200, Json{{"version", version},
                                 {"url", feed_.package_url()},
                                 {"signature", test::MinisignSigner::test_key().sign(package)}}
                                .dump());
    feed_.serve_package(test::package_in(package, {package.size()}, true));
  }
  std::vector<std::string> arguments(int runs) const {
    return {program_.string(), feed_.endpoint(), report_.string(), std::to_string(runs), "two words", ""};
  }
  // What the last generation to run reported.
  Json report() const { return Json::parse(test::read_bytes(report_), nullptr, false); }
  // What the launcher at its path prints for the version switch.
  std::string version_answer() const {
    auto answer = platform::run_to_end(program_, {"--version"}, folder_.path(), 60s, 4096);
    return answer && answer->end == platform::FinishedRun::End::Exited && answer->code == 0 ? answer->out : "";
  }
  std::vector<std::string> update_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename().string().find(".update-") != std::string::npos) names.push_back(entry.path());
    }
    return names;
  }

  test::TempFolder folder_{"qvl_install"};
  fs::path program_ = folder_ / "install_target";
  fs::path report_ = folder_ / "report.json";
  const std::string generation_1_ = test::read_bytes(QVL_INSTALL_TARGET_V1);
  const std::string generation_2_ = test::read_bytes(QVL_INSTALL_TARGET_V2);
  test::UpdateFeed feed_;
};

const Json kNoUpdate = Json::array({{{"status", "Checking"}}, {{"status", "NoUpdate"}}});

TEST_F(InstallTest, ASmallProgramIsReplacedByTheVerifiedPackageAndComesBackWithItsArguments) {
  offer("0.22.13", generation_2_);
  ASSERT_EQ(run_to_end(program_, arguments(1)), 0);

  // Generation 2 finds its own version offered: nothing to do.
  EXPECT_EQ(report(), (Json{{"generation", 2}, {"arguments", arguments(1)}, {"states", kNoUpdate}, {"errors", Json::array({nullptr})}}));
  EXPECT_EQ(test::read_bytes(program_), generation_2_);
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(feed_.checks().size(), 2u);
  EXPECT_EQ(feed_.downloads().size(), 1u);
  EXPECT_EQ(update_files(), std::vector<std::string>{});  // the kept old build went when generation 2 started
}

TEST_F(InstallTest, AFileReplacedUnderTheRunningLauncherIsStillUpdatedAtItsPath) {
  // During the first run's check, another launcher puts a build at the
  // program's path (here the same one); the second run is offered an update.
  feed_.before_answering_check([&](std::size_t check) {
    if (check == 1) {
      test::write_bytes(folder_ / "another_copy", generation_1_);
      fs::permissions(folder_ / "another_copy", fs::perms::owner_all);
      fs::rename(folder_ / "another_copy", program_);
      feed_.answer_check(204);
    } else {
      offer("0.22.13", generation_2_);
    }
  });
  ASSERT_EQ(run_to_end(program_, arguments(2)), 0);

  EXPECT_EQ(report()["generation"], 2) << report().dump();
  EXPECT_EQ(test::read_bytes(program_), generation_2_);
  EXPECT_EQ(feed_.downloads().size(), 1u);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder_.path())) files.insert(entry.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"install_target", "report.json"}));
}

TEST_F(InstallTest, ALauncherWhoseFileWasRemovedWhileItRunsIsStillUpdatedAtItsPath) {
  // During the first check a package manager, or a player tidying up,
  // removes the running launcher's file.
  feed_.before_answering_check([&](std::size_t check) {
    if (check != 1) return;
    fs::remove(program_);
    offer("0.22.13", generation_2_);
  });
  ASSERT_EQ(run_to_end(program_, arguments(1)), 0);

  EXPECT_EQ(report()["generation"], 2) << report()["errors"].dump();
  EXPECT_EQ(test::read_bytes(program_), generation_2_);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(update_files(), std::vector<std::string>{});
}

TEST_F(InstallTest, ASignedPackageThatDoesNotStartHereLeavesTheLauncherAsItWas) {
  // An interpreter that is no program: the package passes the check of its
  // headers, and only its start fails.
  fs::path false_interpreter = folder_ / "ld-false.so";
  test::write_bytes(false_interpreter, "not a program\n");
  fs::permissions(false_interpreter, fs::perms::owner_all);
  test::ElfImage starts_badly;
  starts_badly.interpreter = false_interpreter.string();

  const std::string failed = "Failed to install update: ";
  const std::string does_not_start = failed + "the update does not start on this machine: ";
  const std::string crashed = does_not_start + "started with --version, it crashed with signal 11 (Segmentation fault)";
  struct Case {
    const char* name;
    std::string version;  // as the release names it
    std::string package;
    std::string error_start, error_end;  // the system's reason may lie between
  };
  const Case cases[] = {
      {"a signed text file", "0.22.13", "Release notes: faster patching\n",
       failed + "the update cannot run on this machine: it is not a Linux program (no ELF header)", ""},
      {"a build cut at 4 KiB", "0.22.13", generation_2_.substr(0, 4096), crashed, ""},
      {"a build cut in half", "0.22.13", generation_2_.substr(0, generation_2_.size() / 2), crashed, ""},
      {"a build that needs a library this machine lacks", "0.22.13",
       test::stub_answering(QVL_LAUNCHER_STUB_NEEDS_LIBRARY, "0.22.13\n"),
       does_not_start + "started with --version, it exited with status 127: \"error while loading shared libraries: "
                        "libqvl_stub_absent.so: cannot open shared object file: No such file or directory\"",
       ""},
      {"a build of another version", "0.22.14", generation_2_,
       failed + "the update is not the version it names: started with --version, it printed \"0.22.13\\n\", where a "
                "build of version 0.22.14 prints \"0.22.14\\n\"",
       ""},
      {"a program the system will not start", "0.22.13", starts_badly.bytes(),
       does_not_start + "the system would not start it: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.version, c.package);
    const std::size_t downloads = feed_.downloads().size();
    // Two checks: the second one finds the same release and leaves it alone.
    ASSERT_EQ(run_to_end(program_, arguments(2)), 0);
    const Json reported = report();
    EXPECT_EQ(reported["generation"], 1);
    ASSERT_EQ(reported["errors"].size(), 2u);
    std::string error = reported["errors"][0].is_string() ? reported["errors"][0].get<std::string>() : "none";
    EXPECT_TRUE(error.starts_with(c.error_start) && error.ends_with(c.error_end)) << error;
    EXPECT_EQ(reported["errors"][1], nullptr);
    const Json& states = reported["states"];
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 3], (Json{{"status", "Error"}, {"message", error}}));
    EXPECT_EQ(states[states.size() - 1], (Json{{"status", "NoUpdate"}}));
    EXPECT_EQ(feed_.downloads().size(), downloads + 1);
    EXPECT_TRUE(test::read_bytes(program_) == generation_1_) << "the launcher's file changed";
    EXPECT_EQ(update_files(), std::vector<std::string>{});
    EXPECT_EQ(version_answer(), "0.22.12\n");  // and it still starts
  }
}

// The restart into a new build that fails (here the file cannot be executed
// any more when it comes): the previous build goes back to its path.
TEST(Install, ARestartThatFailsPutsThePreviousBuildBack) {
  test::TempFolder folder("qvl_put_back");
  fs::path launcher = folder / "qvl_launcher";
  test::write_bytes(launcher, "the previous build\n");
  fs::permissions(launcher, fs::perms::owner_all);
  auto staged = platform::stage_update_package(launcher, test::stub_answering(QVL_LAUNCHER_STUB, "0.22.13\n"));
  ASSERT_TRUE(staged) << staged.error();
  auto installed = platform::install_staged_package(std::move(*staged), "0.22.13");
  ASSERT_TRUE(installed) << installed.error();
  fs::permissions(launcher, fs::perms::owner_read | fs::perms::owner_write);

  // Were it started after all, the stand-in would end this test with status 3.
  auto restarted = platform::restart_executable(launcher, {launcher.string()});
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "cannot start " + launcher.string() +
                                   ": Permission denied (os error 13); the previous launcher was put back");
  EXPECT_EQ(test::read_bytes(launcher), "the previous build\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(Install, LeftoversOfInterruptedInstallsGoUnlessAnInstallStillWrites) {
  test::TempFolder folder("qvl_leftovers");
  fs::path launcher = folder / "qvl_launcher";
  const char* names[] = {"qvl_launcher", ".qvl_launcher.update-Ab12Cd", ".qvl_launcher.update-InUse1",
                         ".other_program.update-Ab12Cd", "notes.txt"};
  for (const char* name : names) test::write_bytes(folder / name, "x");
  int in_use = ::open((folder / ".qvl_launcher.update-InUse1").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in_use, 0);
  ASSERT_EQ(::flock(in_use, LOCK_EX), 0);

  platform::remove_leftover_update_files(launcher);
  ::close(in_use);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"qvl_launcher", ".qvl_launcher.update-InUse1", ".other_program.update-Ab12Cd",
                                         "notes.txt"}));
}

}  // namespace
}  // namespace qvl
