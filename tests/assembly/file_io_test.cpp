// The platform's file pieces that assembly stands on: whole-file mappings,
// positioned reads of a file whose path is replaced, and buffered positioned
// writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/mapped_file.h"
#include "support/test_files.h"

namespace qvl::platform {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) { test::write_bytes(dir_ / name, bytes); }
  std::string read(const std::string& name) const { return test::read_bytes(dir_ / name); }
  test::TempFolder folder_{"qvl_file_io"};
  fs::path dir_ = folder_.path();
};

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST_F(FileIoTest, MappingHoldsTheBytesEvenAfterTheFileIsDeleted) {
  write("bundle.bin", "compressed bytes");
  auto mapped = MappedFile::map(path("bundle.bin"));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MappedFile>>(mapped));
  auto& mapping = std::get<std::unique_ptr<MappedFile>>(mapped);
  fs::remove(dir_ / "bundle.bin");
  EXPECT_EQ(text_of(mapping->bytes()), "compressed bytes");
}

TEST_F(FileIoTest, MappingAnEmptyFileGivesNoBytesAndAMissingOneFailsAtOpen) {
  write("empty.bin", "");
  auto empty = MappedFile::map(path("empty.bin"));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MappedFile>>(empty));
  EXPECT_TRUE(std::get<std::unique_ptr<MappedFile>>(empty)->bytes().empty());

  auto missing = MappedFile::map(path("missing.bin"));
  ASSERT_TRUE(std::holds_alternative<MapFailure>(missing));
  EXPECT_EQ(std::get<MapFailure>(missing).step, MapStep::Open);
  EXPECT_EQ(std::get<MapFailure>(missing).error, "No such file or directory (os error 2)");
}

TEST_F(FileIoTest, ReaderKeepsTheOldBytesWhenItsPathIsReplaced) {
  write("source.dat", "old bytes here");
  auto reader = PositionedReader::open(path("source.dat"));
  ASSERT_TRUE(reader.ok());
  write("new.dat", "NEW BYTES HERE");
  ASSERT_TRUE(replace_file(path("new.dat"), path("source.dat")).ok());

  std::string got(5, '\0');
  ASSERT_TRUE((*reader)->read_exact(4, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}).ok());
  EXPECT_EQ(got, "bytes");
  EXPECT_EQ(read("source.dat"), "NEW BYTES HERE");
}

TEST_F(FileIoTest, ReadingPastTheEndFails) {
  write("short.dat", "abc");
  auto reader = PositionedReader::open(path("short.dat"));
  ASSERT_TRUE(reader.ok());
  std::string got(4, '\0');
  auto read_result = (*reader)->read_exact(0, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
  ASSERT_FALSE(read_result.ok());
  EXPECT_EQ(read_result.error(), "unexpected end of file");
}

TEST_F(FileIoTest, WriterPlacesBufferedAndDirectWritesAtTheirPositions) {
  auto writer = PositionedWriter::create(path("out.bin"));
  ASSERT_TRUE(writer.ok());
  PositionedWriter& out = **writer;
  const std::string big(3 * kWriteBufferBytes + 5, 'B');
  auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  ASSERT_TRUE(out.set_length(20 + big.size()).ok());
  ASSERT_TRUE(out.seek(10).ok());
  ASSERT_TRUE(out.write(bytes("0123456789")).ok());
  ASSERT_TRUE(out.seek(0).ok());
  ASSERT_TRUE(out.write(bytes("abc")).ok());
  ASSERT_TRUE(out.write(bytes("def")).ok());
  ASSERT_TRUE(out.seek(20).ok());
  ASSERT_TRUE(out.write(bytes(big)).ok());
  ASSERT_TRUE(out.flush().ok());
  ASSERT_TRUE(out.close().ok());

  std::string expected = "abcdef" + std::string(4, '\0') + "0123456789" + big;
  EXPECT_EQ(read("out.bin"), expected);
}

}  // namespace
}  // namespace qvl::platform
