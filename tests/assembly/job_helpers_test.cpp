// The patch job's small decisions: the local test server switch, the https
// upgrade of job URLs, the regular-file test and the obsolete-file purge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/console.h"
#include "patcher/patch_job.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

// One setting of the variable with the mode expected from it; a null value is a case apart from
// the empty string, which sets the variable to nothing.
struct SwitchCase {
  const char* value;  // nullptr: the variable is not set
  bool on;
};

class LocalServerSwitch : public testing::TestWithParam<SwitchCase> {
 protected:
  // The environment belongs to the whole process, so a value left here would reach whichever test
  // runs next in it.
  void TearDown() override { ::unsetenv(kLocalServerVariable); }
};

// When the cases share a process, an answer remembered from the first call would fail the cases
// that expect the other one.
TEST_P(LocalServerSwitch, ReadsTheVariableAtEveryCall) {
  const SwitchCase& c = GetParam();
  // The last argument of 1 overwrites a value inherited from the shell, which would otherwise win
  // over the case.
  if (c.value) ::setenv(kLocalServerVariable, c.value, 1);
  else ::unsetenv(kLocalServerVariable);
  EXPECT_EQ(local_server_mode(), c.on) << (c.value ? c.value : "(unset)");
}

// Letter case is ignored but the whole value has to match: "yEs" turns the mode on, while a space
// on either side turns it off.
INSTANTIATE_TEST_SUITE_P(Values, LocalServerSwitch,
                         testing::Values(SwitchCase{"true", true}, SwitchCase{"TRUE", true}, SwitchCase{"Yes", true},
                                         SwitchCase{"yEs", true}, SwitchCase{"1", true}, SwitchCase{" yes", false},
                                         SwitchCase{"yes ", false}, SwitchCase{"on", false}, SwitchCase{"0", false},
                                         SwitchCase{"", false}, SwitchCase{"\xff", false}, SwitchCase{nullptr, false}));

TEST(ForceHttps, UpgradesOnlyAnExactLowerCaseHttpScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://cdn.example/qvl/manifest.json", "https://cdn.example/qvl/manifest.json"},
      {"http://", "https://"},
      {"https://cdn.example/chunks", "https://cdn.example/chunks"},
      {"HTTP://cdn.example/chunks", "HTTP://cdn.example/chunks"},
      {"Http://cdn.example/chunks", "Http://cdn.example/chunks"},
      {" http://cdn.example", " http://cdn.example"},
      {"ftp://cdn.example", "ftp://cdn.example"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(force_https(url), expected) << url;
}

class JobFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test looks at it.
    std::ofstream(dir_ / "file.txt") << "x";
    std::ofstream(dir_ / "sub" / "old.dat") << "x";
    fs::create_symlink(dir_ / "file.txt", dir_ / "link_to_file");
    // Creating a link does not check its target, and "missing" is never created, so this link
    // leads nowhere.
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "link_to_dir");
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  test::TempFolder folder_{"qvl_job_files"};
  // Initialized from folder_, so it has to stay declared after it.
  fs::path dir_ = folder_.path();
};

TEST_F(JobFilesTest, RegularFileFollowsLinksAndRefusesEverythingElse) {
  EXPECT_TRUE(is_regular_file(at("file.txt")));
  EXPECT_TRUE(is_regular_file(at("link_to_file")));
  EXPECT_FALSE(is_regular_file(at("sub")));
  EXPECT_FALSE(is_regular_file(at("link_to_dir")));
  EXPECT_FALSE(is_regular_file(at("dangling")));
  EXPECT_FALSE(is_regular_file(at("missing")));
  // Here the lookup fails because a parent is a file, not because a name is absent; that too has
  // to give false.
  EXPECT_FALSE(is_regular_file(at("file.txt/below")));
}

TEST_F(JobFilesTest, ObsoleteFilesArePurgedInListOrderWithTheirLines) {
  // The capture has to exist before the purge prints, or the lines would go to the real stream.
  console::Capture capture;
  purge_obsolete_files({"sub/old.dat", "file.txt"}, dir_.string());
  std::string printed = capture.out_text();
  // Sorting would put file.txt first, so this exact text shows that the list's own order is kept.
  EXPECT_EQ(printed, "Purging obsolete files\nPurging file " + at("sub/old.dat") + "\nPurging file " +
                         at("file.txt") + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "old.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "file.txt"));
}

TEST_F(JobFilesTest, AnEmptyObsoleteListPrintsOnlyTheHeader) {
  console::Capture capture;
  purge_obsolete_files({}, dir_.string());
  EXPECT_EQ(capture.out_text(), "Purging obsolete files\n");
}

}  // namespace
}  // namespace qvl
