// The hash of an assembled file taken while it is written: it must be the
// hash of the file as it ends up on disk, or none at all (then the file is
// read back); never the hash of bytes that are not the file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/assembly_hash.h"
#include "support/test_files.h"
#include "validation/file_hash.h"

namespace qvl {
namespace {

struct Write {
  std::uint64_t offset;
  std::string bytes;
};

struct HashCase {
  const char* name;
  std::uint64_t size;  // the file's length, set before the writes
  std::vector<Write> writes;
  bool hashed_while_written;
};

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The file the writes leave: pre-sized with zeros, then written over.
std::string file_after(const HashCase& c) {
  std::string image(c.size, '\0');
  for (const Write& write : c.writes) {
    if (image.size() < write.offset + write.bytes.size()) image.resize(write.offset + write.bytes.size(), '\0');
    image.replace(write.offset, write.bytes.size(), write.bytes);
  }
  return image;
}

TEST(WrittenFileHash, GivesTheFilesHashOnlyForBytesWrittenFrontToBack) {
  const std::vector<HashCase> cases = {
      {"one chunk", 5, {{0, "hello"}}, true},
      {"chunks in offset order, in pieces", 9, {{0, "abc"}, {3, "def"}, {6, "gh"}, {8, "i"}}, true},
      {"empty file", 0, {}, true},
      {"chunks out of order", 6, {{3, "def"}, {0, "abc"}}, false},
      {"a gap left as zeros", 6, {{0, "ab"}, {4, "ef"}}, false},
      {"a chunk over bytes already written", 5, {{0, "abcd"}, {2, "XYZ"}}, false},
      {"bytes missing at the end", 8, {{0, "abcd"}}, false},
      {"first write not at the start", 4, {{1, "bcd"}}, false},
      {"a write past the set length", 2, {{0, "abcd"}}, false},
  };
  test::TempFolder folder("qvl_written_hash");
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenFileHash hash;
    hash.start();
    for (const Write& write : c.writes) {
      hash.seek(write.offset);
      hash.add(as_bytes(write.bytes));
    }
    auto path = folder.path() / "file";
    test::write_bytes(path, file_after(c));
    auto on_disk = hash_file_xxh3(path.string());
    ASSERT_TRUE(on_disk.ok());
    auto while_written = hash.whole_file(c.size);
    if (c.hashed_while_written) {
      ASSERT_TRUE(while_written.has_value());
      EXPECT_EQ(*while_written, *on_disk);
    } else {
      EXPECT_FALSE(while_written.has_value());
    }
  }
}

TEST(WrittenFileHash, StartingAgainForgetsThePreviousFile) {
  WrittenFileHash hash;
  hash.start();
  hash.seek(0);
  hash.add(as_bytes("first file"));
  hash.start();
  hash.seek(0);
  hash.add(as_bytes("two"));
  auto expected = FileHashStream::create();
  ASSERT_TRUE(expected);
  expected->update(as_bytes("two"));
  EXPECT_EQ(hash.whole_file(3), expected->text());
}

}  // namespace
}  // namespace qvl
