// Sources of reused chunks while the same run replaces them: readers still to
// come see the old bytes; once they are done, the kept handle goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "patcher/assembly_sources.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

class AssemblySourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    // This content and its replacements differ in their first three bytes, which is all that
    // first_bytes compares.
    write("b.bin", "old content");
    // Files 1 and 2 of the manifest reuse bytes of b.bin; file 3 reuses nothing.
    plan_.local_chunks[1] = {LocalChunk{ChunkSpec{0, 3, "c", 0, 0, ""}, 0, "b.bin"},
                             LocalChunk{ChunkSpec{3, 3, "d", 0, 0, ""}, 4, "b.bin"}};
    // File 1 names b.bin twice and file 2 once, so the tests cover both repeated use within one
    // file and use shared between files.
    plan_.local_chunks[2] = {LocalChunk{ChunkSpec{0, 3, "c", 0, 0, ""}, 0, "b.bin"}};
    plan_.local_chunks[3] = {};
  }

  void write(const std::string& name, const std::string& bytes) { test::write_bytes(dir_ / name, bytes); }
  // Runs a replacement through the sources, which receive the file change as a callback and so can
  // act before it happens.
  Result<void> replace_with(AssemblySources& sources, const std::string& name, const std::string& bytes) {
    return sources.replace(name, [&]() -> Result<void> {
      write(name + ".new", bytes);
      // Renaming puts a new file at the path and leaves the old one to handles already open.
      // Writing over b.bin in place would change the bytes under such a handle.
      fs::rename(dir_ / (name + ".new"), dir_ / name);
      return success();
    });
  }
  // Opens the name afresh at each call, so the result shows which version a reader starting now
  // would get. A failed open is recorded and gives an empty string.
  static std::string first_bytes(AssemblySources& sources, const std::string& name) {
    auto reader = sources.open(name);
    EXPECT_TRUE(reader.ok());
    if (!reader.ok()) return {};
    std::string got(3, '\0');
    EXPECT_TRUE((*reader)->read_exact(0, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}).ok());
    return got;
  }

  std::shared_ptr<const platform::Directory> edition() const {
    return std::make_shared<const platform::Directory>(platform::Directory::open(dir_).value());
  }

  test::TempFolder folder_{"qvl_sources"};
  // Taken from folder_, which therefore has to be declared first.
  fs::path dir_ = folder_.path();
  PatchPlan plan_;
};

TEST_F(AssemblySourcesTest, ReadersStillToComeSeeTheReplacedBytesUntilTheLastIsDone) {
  AssemblySources sources(plan_, edition());
  ASSERT_TRUE(replace_with(sources, "b.bin", "new content").ok());
  // Two files still have to read b.bin, yet one handle serves both.
  EXPECT_EQ(sources.kept_handle_count(), 1u);
  EXPECT_EQ(first_bytes(sources, "b.bin"), "old");

  // One call covers both chunks of file 1, so file 2 is the only reader left.
  sources.done_reading(1);
  EXPECT_EQ(first_bytes(sources, "b.bin"), "old") << "file 2 has not read yet";
  // A second replacement keeps the bytes planning saw, not the first replacement's.
  ASSERT_TRUE(replace_with(sources, "b.bin", "NEWER bytes").ok());
  EXPECT_EQ(first_bytes(sources, "b.bin"), "old");

  sources.done_reading(2);
  EXPECT_EQ(sources.kept_handle_count(), 0u);
  // With the last reader done, opening goes to the path again and finds the second replacement.
  EXPECT_EQ(first_bytes(sources, "b.bin"), "NEW");
}

TEST_F(AssemblySourcesTest, ReplacingAPathNobodyReadsKeepsNothing) {
  AssemblySources sources(plan_, edition());
  // Both readers finish before the replacement, so there is no one left to keep the old bytes for.
  sources.done_reading(1);
  sources.done_reading(2);
  ASSERT_TRUE(replace_with(sources, "b.bin", "new content").ok());
  // No file of the plan names other.bin, so replacing it has to keep nothing either.
  write("other.bin", "abc");
  ASSERT_TRUE(replace_with(sources, "other.bin", "xyz").ok());
  EXPECT_EQ(sources.kept_handle_count(), 0u);
  EXPECT_EQ(first_bytes(sources, "b.bin"), "new");
}

TEST_F(AssemblySourcesTest, TheReplacementsFailureIsReturned) {
  AssemblySources sources(plan_, edition());
  // The callback fails without touching the disk, so the error can only come from its result.
  auto replaced = sources.replace("b.bin", [] { return Result<void>(fail("rename refused")); });
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "rename refused");
}

}  // namespace
}  // namespace qvl
