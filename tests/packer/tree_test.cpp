// Test trees: the same seed must give the same bytes, the options must shape
// the tree, and a mutation must change exactly the chunks and files it reports,
// so a patcher test can predict what an update downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "packer/edition_reader.h"
#include "support/test_files.h"
#include "support/packer/files.h"
#include "support/packer/packer.h"
#include "support/packer/tree.h"

namespace qvl::packer {
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ChangedChunk.
// A failed comparison then prints entries such as "large/x#3" instead of raw bytes.
void PrintTo(const ChangedChunk& chunk, std::ostream* out) { *out << chunk.path << "#" << chunk.index; }
}  // namespace qvl::packer

namespace qvl::packer_test {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using nlohmann::json;

// Mutation, comparison and packing must all use this one size; otherwise the chunk indexes in a
// mutation report would not line up with those found here.
constexpr std::uint64_t kChunk = 64u << 10;

// Each class is count, smallest size, largest size: 2 + 5 + 9 files plus 2 empty ones, 18 in all.
// The large files span 4 to 7 chunks of 64 KiB.
packer::TreeOptions small_tree(std::uint64_t seed) {
  packer::TreeOptions options;
  options.seed = seed;
  options.large = {2, 200u << 10, 400u << 10};
  options.medium = {5, 10u << 10, 100u << 10};
  options.small = {9, 1, 3u << 10};
  options.empty_files = 2;
  return options;
}

// The added and removed counts differ, so a report that swapped the two lists would not pass the
// size checks.
packer::MutateOptions small_mutation(std::uint64_t seed) {
  packer::MutateOptions options;
  options.seed = seed;
  options.chunk_size = kChunk;
  // The test of exact changes repeats this fraction as a literal, so change the two together.
  options.changed_chunk_fraction = 0.25;
  options.added_files = 3;
  options.removed_files = 2;
  options.added_min_size = 1;
  options.added_max_size = 150u << 10;
  return options;
}

// path → bytes of every file under dir
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  auto paths = packer::list_relative_files(dir);
  // Not fatal, because the function returns a value. If the listing fails, the failure is recorded
  // and the caller gets an empty map.
  EXPECT_TRUE(paths);
  if (paths)
    for (const auto& path : *paths) files[path] = read_whole_file(dir / path);
  return files;
}

// Whole trees are compared for equal seeds, paths included. For different seeds just the paths
// found in both trees count, and empty files are left out, since they are equal whatever the seed.
// Very short files could agree by chance, so a new pair of seeds may need a second look.
TEST(GenerateTreeTest, SameSeedGivesTheSameBytesAndAnotherSeedDoesNot) {
  TempFolder first, second, other;
  ASSERT_TRUE(packer::generate_tree(first.path(), small_tree(3)));
  ASSERT_TRUE(packer::generate_tree(second.path(), small_tree(3)));
  ASSERT_TRUE(packer::generate_tree(other.path(), small_tree(4)));
  const auto first_files = snapshot(first.path());
  EXPECT_TRUE(first_files == snapshot(second.path()));
  const auto other_files = snapshot(other.path());
  for (const auto& [path, bytes] : first_files)
    if (!bytes.empty() && other_files.count(path)) {
      EXPECT_FALSE(bytes == other_files.at(path)) << path;
    }
}

TEST(GenerateTreeTest, FileClassesSetCountsAndSizes) {
  TempFolder dir;
  const auto options = small_tree(8);
  auto report = packer::generate_tree(dir.path(), options);
  ASSERT_TRUE(report) << report.error();

  // Pairs a top-level folder with the class that fills it. Empty files are written as a class
  // whose smallest and largest sizes are both 0, so one loop can check all four.
  struct Expected {
    const char* folder;
    packer::FileClass file_class;
  };
  const Expected classes[] = {{"large/", options.large},
                              {"medium/", options.medium},
                              {"small/", options.small},
                              {"empty/", {options.empty_files, 0, 0}}};
  const auto files = snapshot(dir.path());
  std::uint64_t total = 0;
  for (const auto& [folder, file_class] : classes) {
    SCOPED_TRACE(folder);
    std::uint32_t count = 0;
    for (const auto& [path, bytes] : files) {
      // rfind with position 0 matches at the start of the path and nowhere else, so a deeper
      // folder of the same name is not counted.
      if (path.rfind(folder, 0) != 0) continue;
      ++count;
      EXPECT_GE(bytes.size(), file_class.min_size) << path;
      EXPECT_LE(bytes.size(), file_class.max_size) << path;
    }
    EXPECT_EQ(count, file_class.count);
  }
  // Summed over the whole snapshot and not per folder, so a file written outside the four folders
  // would have to be in the report's byte count too.
  for (const auto& [path, bytes] : files) total += bytes.size();
  EXPECT_EQ(report->bytes, total);
  EXPECT_EQ(report->paths.size(), files.size());
  EXPECT_TRUE(std::is_sorted(report->paths.begin(), report->paths.end()));
}

TEST(GenerateTreeTest, FoldersSpreadMediumAndSmallFiles) {
  TempFolder dir;
  auto options = small_tree(9);
  // Raised from 9 so that there are four times as many files as folders and each folder can be
  // expected to get at least one.
  options.small.count = 20;
  options.folders = 5;
  ASSERT_TRUE(packer::generate_tree(dir.path(), options));
  std::set<std::string> small_folders;
  for (const auto& [path, bytes] : snapshot(dir.path())) {
    // The parent path stands for the folder, and the set keeps one copy of it however many files
    // it holds.
    if (path.rfind("small/", 0) == 0) small_folders.insert(fs::path(path).parent_path().string());
  }
  EXPECT_EQ(small_folders.size(), 5u);
}

// The benchmark sizes: what each preset would write, without writing it.
TEST(TreePresetTest, PresetsHaveTheirStatedSizes) {
  // Bounds on the expected total size and on the number of files. They are wide on purpose, to let
  // a preset be tuned without leaving its class.
  struct Case {
    const char* name;
    std::uint64_t min_bytes;
    std::uint64_t max_bytes;
    std::uint32_t min_files;
  };
  // 64 bits wide because the products below need it: 5600 MiB is 5,872,025,600 bytes, more than 32
  // bits can hold.
  constexpr std::uint64_t kMiB = 1u << 20;
  const Case cases[] = {{"smoke", 50 * kMiB, 200 * kMiB, 300},
                        {"1g", 700 * kMiB, 1400 * kMiB, 1000},
                        {"2g", 1400 * kMiB, 2800 * kMiB, 2000},
                        {"4g", 2800 * kMiB, 5600 * kMiB, 4000},
                        {"many-small", 0, 1000 * kMiB, 100000}};
  for (const auto& [name, min_bytes, max_bytes, min_files] : cases) {
    SCOPED_TRACE(name);
    auto preset = packer::tree_preset(name);
    ASSERT_TRUE(preset);
    const packer::FileClass classes[] = {preset->large, preset->medium, preset->small};
    // The totals if every file had its class's smallest or largest size. Two files of 200 to 400
    // KiB would add 400 KiB to low and 800 KiB to high, for an expected 600 KiB.
    std::uint64_t low = 0, high = 0, files = 0;
    for (const auto& file_class : classes) {
      low += file_class.count * file_class.min_size;
      high += file_class.count * file_class.max_size;
      files += file_class.count;
    }
    // Sizes are drawn evenly, so the expected total is the middle of the range.
    const std::uint64_t expected = (low + high) / 2;
    EXPECT_GE(expected, min_bytes);
    EXPECT_LE(expected, max_bytes);
    EXPECT_GE(files, min_files);
    EXPECT_DOUBLE_EQ(preset->compressible_fraction, 0.5);
  }
  // The total alone would also be met by many medium files, so the large class is held to at least
  // 256 MiB per file here.
  EXPECT_GE(packer::tree_preset("2g")->large.min_size, 256u << 20);
  // An unknown name must give an empty result, not some default preset.
  EXPECT_FALSE(packer::tree_preset("huge"));
}

// Packs one tree with no compressible content and one with nothing else, and compares the stored
// size with the raw size. The first must stay within 1% of its raw size, where slightly more than
// 1 is allowed for frame overhead; the second must shrink to half or less.
TEST(GenerateTreeTest, CompressibleFractionDecidesHowWellTheTreePacks) {
  struct Case {
    double fraction;
    double min_ratio;  // bundle bytes / raw bytes
    double max_ratio;
  };
  for (const Case& c : {Case{0.0, 0.99, 1.01}, Case{1.0, 0.0, 0.5}}) {
    SCOPED_TRACE(c.fraction);
    TempFolder tree, out;
    auto options = small_tree(21);
    options.small = {0, 0, 0};  // tiny files have too little to compress
    options.compressible_fraction = c.fraction;
    ASSERT_TRUE(packer::generate_tree(tree.path(), options));
    auto packed = packer::pack_directory(tree.path(), out.path(), packer::PackOptions{});
    ASSERT_TRUE(packed) << packed.error();
    // Converted before dividing, as integer division would cut the ratio down to a whole number.
    // The two large files alone guarantee a divisor of at least 400 KiB.
    const double ratio = static_cast<double>(packed->bundle_bytes) / static_cast<double>(packed->raw_bytes);
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
  }
}

// Mixing new files with old ones would make the tree depend on more than its seed, so an occupied
// folder must be refused.
TEST(GenerateTreeTest, RefusesAFolderThatHoldsFiles) {
  TempFolder dir;
  ASSERT_TRUE(packer::write_file(dir / "old.txt", "old"));
  EXPECT_FALSE(packer::generate_tree(dir.path(), small_tree(1)));
}

// v1_ is generated anew for each test, and v2_ starts empty because mutate_tree refuses an
// occupied target. If SetUp fails, gtest skips the test body.
class MutateTreeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(packer::generate_tree(v1_.path(), small_tree(31))); }
  TempFolder v1_, v2_;
};

// The reports are compared as well as the trees, since the other tests rely on a report to predict
// what changed.
TEST_F(MutateTreeTest, SameSeedGivesTheSameSecondVersion) {
  TempFolder again;
  auto first = packer::mutate_tree(v1_.path(), v2_.path(), small_mutation(6));
  auto second = packer::mutate_tree(v1_.path(), again.path(), small_mutation(6));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(snapshot(v2_.path()) == snapshot(again.path()));
  EXPECT_EQ(first->changed_chunks, second->changed_chunks);
  EXPECT_EQ(first->added, second->added);
  EXPECT_EQ(first->removed, second->removed);
}

// Works out the differences from snapshots taken before and after, without using the report, and
// then requires the report to match them exactly.
TEST_F(MutateTreeTest, ChangesExactlyTheReportedChunksAndFiles) {
  const auto before = snapshot(v1_.path());
  const auto options = small_mutation(6);
  auto report = packer::mutate_tree(v1_.path(), v2_.path(), options);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(snapshot(v1_.path()) == before) << "the first version stays as it was";
  const auto after = snapshot(v2_.path());

  EXPECT_EQ(report->removed.size(), options.removed_files);
  for (const auto& path : report->removed) {
    EXPECT_TRUE(before.count(path)) << path;
    EXPECT_FALSE(after.count(path)) << path;
  }
  EXPECT_EQ(report->added.size(), options.added_files);
  for (const auto& path : report->added) {
    ASSERT_FALSE(before.count(path)) << path;
    // Fatal, because after.at(path) below would throw for a path that is not there.
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_GE(after.at(path).size(), options.added_min_size);
    EXPECT_LE(after.at(path).size(), options.added_max_size);
  }

  // Filled in path order and, within a file, by index, as the map is sorted. The report must list
  // its changed chunks in that same order to compare equal.
  std::vector<packer::ChangedChunk> differing;
  std::uint64_t kept_chunks = 0;
  for (const auto& [path, old_bytes] : before) {
    if (!after.count(path)) continue;
    const std::string& new_bytes = after.at(path);
    // A mutation must keep the length of a surviving file. Otherwise the bytes would shift and
    // equal indexes would no longer cover the same part of both versions.
    ASSERT_EQ(new_bytes.size(), old_bytes.size()) << path;
    // Empty files add no chunks. At the end of a file compare() stops at the last byte: a file of
    // 70,000 bytes has index 0 and a second chunk of 4,464 bytes.
    for (std::uint64_t index = 0; index * kChunk < old_bytes.size(); ++index, ++kept_chunks)
      if (old_bytes.compare(index * kChunk, kChunk, new_bytes, index * kChunk, kChunk) != 0)
        differing.push_back({path, index});
  }
  EXPECT_EQ(report->chunks_total, kept_chunks);
  EXPECT_EQ(report->changed_chunks, differing);
  // llround rounds halves away from zero, so 30 kept chunks would give 7.5 and therefore 8 changed
  // ones.
  EXPECT_EQ(differing.size(), static_cast<std::size_t>(std::llround(0.25 * static_cast<double>(kept_chunks))));
}

// Checks the prediction from the patcher's side: packs both versions and treats a chunk as new
// when its crc and length occur nowhere in the first manifest.
TEST_F(MutateTreeTest, PackedSecondVersionSharesEveryUnchangedChunkIdentity) {
  auto report = packer::mutate_tree(v1_.path(), v2_.path(), small_mutation(12));
  ASSERT_TRUE(report) << report.error();
  TempFolder out1, out2;
  packer::PackOptions options;
  options.chunk_size = kChunk;
  ASSERT_TRUE(packer::pack_directory(v1_.path(), out1.path(), options));
  ASSERT_TRUE(packer::pack_directory(v2_.path(), out2.path(), options));

  // Gathered from all files of the first version, removed ones included, because an identity does
  // not depend on the file it came from.
  std::set<std::pair<std::string, std::uint64_t>> old_identities;
  const json v1_manifest = json::parse(read_whole_file(out1 / "manifest.json"));
  const json v2_manifest = json::parse(read_whole_file(out2 / "manifest.json"));
  for (const auto& entry : v1_manifest.at("manifest"))
    for (const auto& chunk : entry.at("chunks")) old_identities.emplace(chunk.at("crc"), chunk.at("length"));

  const std::set<std::string> added(report->added.begin(), report->added.end());
  std::vector<packer::ChangedChunk> new_in_kept_files;
  for (const auto& entry : v2_manifest.at("manifest")) {
    const std::string path = entry.at("path");
    for (std::uint64_t index = 0; index < entry.at("chunks").size(); ++index) {
      const json& chunk = entry.at("chunks")[index];
      const bool is_new = !old_identities.count({chunk.at("crc"), chunk.at("length")});
      if (added.count(path)) {
        // Added files must bring content of their own; a chunk already known from the first
        // version would make the predicted download too large.
        EXPECT_TRUE(is_new) << path;
      } else if (is_new) {
        new_in_kept_files.push_back({path, index});
      }
    }
  }
  // Equality works in both directions: no unchanged chunk got a new identity, and no changed chunk
  // kept an old one.
  EXPECT_EQ(new_in_kept_files, report->changed_chunks);
}

TEST_F(MutateTreeTest, RefusesAnOccupiedSecondVersionAndAMissingFirst) {
  ASSERT_TRUE(packer::write_file(v2_ / "x", "x"));
  EXPECT_FALSE(packer::mutate_tree(v1_.path(), v2_.path(), small_mutation(1)));
  // An empty target, so that the missing source is the one reason left for the refusal.
  TempFolder fresh;
  EXPECT_FALSE(packer::mutate_tree(v1_ / "absent", fresh.path(), small_mutation(1)));
}

}  // namespace
}  // namespace qvl::packer_test
