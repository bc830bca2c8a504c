// Installation for real: a small program in a temporary folder updates itself
// from a loopback feed, is replaced by the verified package and comes back
// with its arguments, or stays when the package cannot take its place; and
// what interrupted installs leave behind goes.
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

TEST_F(InstallTest, APackageThatCannotStartLeavesTheLauncherAsItWas) {
  // An interpreter that is no program: the package passes the check of its
  // headers, and only its start fails.
  fs::path false_interpreter = folder_ / "ld-false.so";
  test::write_bytes(false_interpreter, "not a program\n");
  fs::permissions(false_interpreter, fs::perms::owner_all);
  test::ElfImage starts_badly;
  starts_badly.interpreter = false_interpreter.string();

  const std::string not_elf =
      "Failed to install update: the update cannot run on this machine: it is not a Linux program (no ELF header)";
  struct Case {
    const char* name;
    std::string package;
    std::string error_start, error_end;  // the kernel's reason for a failed start lies between
  };
  const Case cases[] = {
      {"a signed text file", "Release notes: faster patching\n", not_elf, ""},
      {"an empty file", "", not_elf, ""},
      {"a program whose start fails", starts_badly.bytes(),
       "Failed to restart the launcher: cannot start " + program_.string() + ": ",
       "; the previous launcher was put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.22.13", c.package);
    ASSERT_EQ(run_to_end(program_, arguments(1)), 0);
    EXPECT_EQ(report()["generation"], 1);
    ASSERT_EQ(report()["errors"].size(), 1u);
    std::string error = report()["errors"][0].is_string() ? report()["errors"][0].get<std::string>() : "none";
    EXPECT_TRUE(error.starts_with(c.error_start) && error.ends_with(c.error_end)) << error;
    EXPECT_EQ(report()["states"].back(), (Json{{"status", "Error"}, {"message", error}}));
    EXPECT_EQ(test::read_bytes(program_), generation_1_);
    EXPECT_EQ(update_files(), std::vector<std::string>{});
  }
  // And the launcher put back still starts.
  feed_.answer_check(204);
  ASSERT_EQ(run_to_end(program_, arguments(1)), 0);
  EXPECT_EQ(report()["states"], kNoUpdate);
}

TEST_F(InstallTest, AReleaseWhosePackageIsAnotherVersionIsInstalledOnlyOnce) {
  // The feed offers 0.22.14; its package is generation 2, version 0.22.13.
  offer("0.22.14", generation_2_);
  ASSERT_EQ(run_to_end(program_, arguments(1)), 0) << "the launcher kept installing and restarting";

  const std::string refused =
      "Failed to install update: version 0.22.14 was installed, but the launcher it started is version 0.22.13: the "
      "release's package is not the version it names, so it is not installed again";
  EXPECT_EQ(report()["generation"], 2);
  EXPECT_EQ(report()["states"], Json::array({{{"status", "Checking"}},
                                             {{"status", "Available"}, {"version", "0.22.14"}},
                                             {{"status", "Error"}, {"message", refused}}}));
  EXPECT_EQ(feed_.downloads().size(), 1u);
  EXPECT_EQ(feed_.checks().size(), 2u);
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
