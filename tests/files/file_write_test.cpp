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
};

TEST_F(FileWriteTest, WritesUnderTheTemporaryNameThenRenames) {
  fs::path final_path = dir_ / "a.bin";
  {
    std::ofstream old(final_path);
    old << "older and longer content";
  }
  const std::uint8_t bytes[] = {'n', 'e', 'w', 0, 1};
  auto written = write_file_via_temp(final_path, dir_ / "a.bin.qvl_tmp", bytes);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read(final_path), std::string("new\0\1", 5));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.qvl_tmp"));
}

TEST_F(FileWriteTest, FailureLeavesNoFileUnderEitherName) {
  fs::path missing_dir = dir_ / "missing";
  const std::uint8_t bytes[] = {1, 2, 3};
  auto written = write_file_via_temp(missing_dir / "a.bin", missing_dir / "a.bin.qvl_tmp", bytes);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("(os error 2)"), std::string::npos) << written.error();
  // A directory in the way of the final name: the rename fails, the temporary goes.
  fs::create_directories(dir_ / "b.bin" / "inside");
  written = write_file_via_temp(dir_ / "b.bin", dir_ / "b.bin.qvl_tmp", bytes);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(fs::exists(dir_ / "b.bin.qvl_tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "b.bin"));
}

}  // namespace
}  // namespace qvl
