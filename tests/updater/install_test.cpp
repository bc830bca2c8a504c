// Installation for real: a small program in a temporary folder updates itself
// from a loopback feed, is replaced by the verified package and comes back
// with its arguments; and what interrupted installs leave behind goes.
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

TEST(Install, ASmallProgramIsReplacedByTheVerifiedPackageAndComesBackWithItsArguments) {
  test::TempFolder folder("qvl_install");
  fs::path program = folder / "install_target";
  fs::copy_file(QVL_INSTALL_TARGET_V1, program);
  const std::string generation_2 = test::read_bytes(QVL_INSTALL_TARGET_V2);
  fs::path report = folder / "report.json";

  test::UpdateFeed feed;
  feed.answer_check(200, Json{{"version", "0.22.13"},
                              {"url", feed.package_url()},
                              {"signature", test::MinisignSigner::test_key().sign(generation_2)}}
                             .dump());
  feed.serve_package(test::package_in(generation_2, {generation_2.size()}, true));

  std::vector<std::string> arguments = {program.string(), feed.endpoint(), report.string(), "two words", ""};
  ASSERT_EQ(run_to_end(program, arguments), 0);

  Json reported = Json::parse(test::read_bytes(report), nullptr, false);
  EXPECT_EQ(reported, (Json{{"generation", 2}, {"arguments", arguments}}));
  EXPECT_EQ(test::read_bytes(program), generation_2);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(feed.checks().size(), 1u);
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos) << entry.path();
  }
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
