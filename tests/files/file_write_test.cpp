#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "files/file_write.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

class FileWriteTest : public testing::Test {
 protected:
  static std::string read(const fs::path& path) { return test::read_bytes(path); }
  test::TempFolder folder_{"qvl_file_write"};
  fs::path dir_ = folder_.path();
  platform::Directory directory_ = platform::Directory::open(dir_).value();
};

TEST_F(FileWriteTest, WritesUnderTheTemporaryNameThenRenames) {
  fs::path final_path = dir_ / "a.bin";
  {
    std::ofstream old(final_path);
    old << "older and longer content";
  }
  const std::uint8_t bytes[] = {'n', 'e', 'w', 0, 1};
  auto written = write_file_via_temp(directory_, "a.bin", "a.bin.qvl_tmp", bytes);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read(final_path), std::string("new\0\1", 5));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.qvl_tmp"));
}

TEST_F(FileWriteTest, FailureLeavesNoFileUnderEitherName) {
  const std::uint8_t bytes[] = {1, 2, 3};
  // A directory in the way of the final name: the rename fails, the temporary goes.
  fs::create_directories(dir_ / "b.bin" / "inside");
  auto written = write_file_via_temp(directory_, "b.bin", "b.bin.qvl_tmp", bytes);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("(os error 21)"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(dir_ / "b.bin.qvl_tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "b.bin"));
}

// The halves a writer of many files uses: until the second, the old file
// keeps the final name and the new bytes wait under the temporary one.
TEST_F(FileWriteTest, InTwoHalvesTheFinalNameChangesOnlyWithTheSecond) {
  test::write_bytes(dir_ / "d.bin", "old");
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  auto begun = begin_file_via_temp(directory_, "d.bin.qvl_tmp", bytes);
  ASSERT_TRUE(begun.ok()) << begun.error();
  EXPECT_EQ(read(dir_ / "d.bin"), "old");
  EXPECT_EQ(read(dir_ / "d.bin.qvl_tmp"), "new");

  auto finished = finish_file_via_temp(directory_, *begun, "d.bin", "d.bin.qvl_tmp");
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(read(dir_ / "d.bin"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "d.bin.qvl_tmp"));
}

// Links planted under both names (as an attacker would, in ".bundles"): the
// files they point to keep their bytes; the names end up a plain file.
TEST_F(FileWriteTest, LinksUnderEitherNameAreReplacedNeverWrittenThrough) {
  test::TempFolder outside("qvl_file_write_outside");
  test::write_bytes(outside / "one", "first victim");
  test::write_bytes(outside / "two", "second victim");
  fs::create_symlink(outside / "one", dir_ / "c.bin");
  fs::create_symlink(outside / "two", dir_ / "c.bin.qvl_tmp");
  const std::uint8_t bytes[] = {'o', 'k'};

  auto written = write_file_via_temp(directory_, "c.bin", "c.bin.qvl_tmp", bytes);

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read(outside / "one"), "first victim");
  EXPECT_EQ(read(outside / "two"), "second victim");
  EXPECT_FALSE(fs::is_symlink(dir_ / "c.bin"));
  EXPECT_EQ(read(dir_ / "c.bin"), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "c.bin.qvl_tmp")));
}

}  // namespace
}  // namespace qvl
