/*
 * Runs hash_file_xxh3 and purge_file on real files in a temporary folder. The hashing tests write
 * content, hash it by path and compare the hex text with fixed digests or with one computed in
 * memory by a single xxHash call. The purge tests capture the console, pass a game directory and a
 * relative name, and then look at what is left on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>

#include "common/console.h"
#include "validation/file_hash.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

class FileHashTest : public testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    test::write_bytes(dir_ / name, content);
    return (dir_ / name).string();
  }
  test::TempFolder folder_{"qvl_hash"};
  // Initialised from folder_, so it has to stay declared after it.
  fs::path dir_ = folder_.path();
};

TEST_F(FileHashTest, KnownDigestsAreLowercaseHighHalfFirst) {
  struct Case {
    std::string content;
    const char* hash;
  };
  const Case cases[] = {{"", "99aa06d3014798d86001c324468d497f"},
                        {"abc", "06b05ab6733a618578af5f94892f3950"}};
  for (const auto& c : cases) {
    auto hash = hash_file_xxh3(write("f", c.content));
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(*hash, c.hash);
  }
}

TEST_F(FileHashTest, StreamedDigestEqualsTheOneShotDigestAcrossBlocks) {
  // The sizes are exactly 1 MiB and 3 MiB plus 12345 bytes, so one input ends on a round boundary
  // and the other leaves a partial tail.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{3} << 20) + 12345}) {
    std::string content(size, '\0');
    // A varied pattern makes lost or reordered blocks change the digest: byte 0 is 0 and byte 1 is
    // 2654435761 >> 13 = 324027, cut to 187.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    XXH128_canonical_t canonical;
    // The canonical form is big-endian on every host, which gives the high half first.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(content.data(), content.size()));
    std::string expected;
    for (unsigned char byte : canonical.digest) {
      const char* hex = "0123456789abcdef";
      expected += hex[byte >> 4];
      expected += hex[byte & 15];
    }
    auto hash = hash_file_xxh3(write("big", content));
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(*hash, expected) << size;
  }
}

TEST_F(FileHashTest, FailuresNameTheStepAndThePath) {
  std::string missing = (dir_ / "missing").string();
  auto hash = hash_file_xxh3(missing);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(), "Failed to open file " + missing + ": No such file or directory (os error 2)");
  std::string directory = dir_.string();
  // Opening a directory for reading succeeds on Linux and the read then fails, so this reaches the
  // second step.
  hash = hash_file_xxh3(directory);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(), "Failed to read file " + directory + ": Is a directory (os error 21)");
}

TEST_F(FileHashTest, PurgeFileRemovesFilesAndLinksButNotDirectories) {
  std::string file = write("doomed", "x");
  fs::create_directories(dir_ / "dir");
  fs::create_symlink(file, dir_ / "link");
  const std::string game_dir = dir_.string();
  console::Capture capture;
  // The link goes first, while its target still exists; the next call then has a file of its own
  // to remove.
  purge_file(game_dir, "link");
  purge_file(game_dir, "doomed");
  purge_file(game_dir, "dir");
  purge_file(game_dir, "never");
  std::string printed = capture.out_text();
  // symlink_status looks at the link itself. Following it would report false for a dangling link
  // too, since its target is gone by now.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  EXPECT_EQ(printed, "Purging file " + game_dir + "/link\nPurging file " + file + "\nPurging file " + game_dir +
                         "/dir\nPurging file " + game_dir + "/never\n");
}

// A folder planted as a link, or a path that climbs out: the file it leads to
// is not the edition's and stays.
TEST_F(FileHashTest, PurgeFileNeverDeletesOutsideTheGameDirectory) {
  test::TempFolder outside("qvl_purge_outside");
  test::write_bytes(outside / "victim", "not the game's");
  fs::create_directory_symlink(outside.path(), dir_ / "linked");
  // This reaches the victim only while both temporary folders share a parent directory.
  const std::string climb = "../" + outside.path().filename().string() + "/victim";
  console::Capture capture;
  purge_file(dir_.string(), "linked/victim");
  purge_file(dir_.string(), climb);
  EXPECT_EQ(test::read_bytes(outside / "victim"), "not the game's");
}

}  // namespace
}  // namespace qvl
