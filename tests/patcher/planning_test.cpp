/*
 * Runs plan_patch on small manifests and checks which files need work, which chunks can be copied
 * from files already recorded, and which bundles must be fetched, kept or deleted. A test usually
 * puts files on disk and records in the database as two separate steps, then plans and compares
 * the resulting maps, whose keys are positions in the manifest or bundle ids. The text printed by
 * the latest run is left in printed_, and the published states are read back from app_. Failure
 * and cancellation are checked too, including how far planning got before it stopped.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/console.h"
#include "patcher/edition_fixture.h"
#include "patcher/planning.h"

namespace qvl {
namespace {

using test::make_chunk;
using test::without_durations;
namespace fs = std::filesystem;

class PlanningTest : public test::EditionFixture {
 protected:
  // The capture lives just for this call, and printed_ is overwritten by each run, so a test that
  // plans in a loop sees the text of the last run alone.
  Result<PlanningOutcome> plan(const std::vector<FileSpec>& files) {
    console::Capture capture;
    auto outcome = plan_patch(files, *db_, game_dir(), *app_, cancel_);
    printed_ = capture.out_text();
    return outcome;
  }
  // For tests that expect a plan. It returns a value, so it cannot use ASSERT, which needs a void
  // function; it records a failure and hands back an empty plan instead. That failure matters,
  // because an empty plan has no files and would otherwise look like "everything is up to date".
  PlannedPatch planned(const std::vector<FileSpec>& files) {
    auto outcome = plan(files);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok() || !std::holds_alternative<PlannedPatch>(*outcome)) {
      ADD_FAILURE() << "planning did not produce a plan";
      return {};
    }
    return std::get<PlannedPatch>(std::move(*outcome));
  }
  std::string printed_;
};

// The recorded file "data/a.pak" with chunks x@0, y@10, z@20 (crc by offset).
const FileSpec kRecorded{"data/a.pak", "",
                         {make_chunk(0, 10, "x"), make_chunk(10, 10, "y"), make_chunk(20, 10, "z")}};

// Planning orders the manifest's crcs by offset and compares that sequence with the recorded x, y,
// z. The list z@20, x@0, y@10 sorts to x, y, z and matches. The sort has to be stable: x and y
// both at offset 0 match in that order, but not as y, x. An offset of 1 << 63 must sort last; read
// as signed it would be negative, giving z, x, y.
TEST_F(PlanningTest, UpToDateTestComparesCrcsInOffsetOrder) {
  struct Case {
    const char* name;
    std::vector<ChunkSpec> manifest_chunks;
    bool up_to_date;
  };
  const Case cases[] = {
      {"same order", kRecorded.chunks, true},
      {"listed out of offset order",
       {make_chunk(20, 10, "z"), make_chunk(0, 10, "x"), make_chunk(10, 10, "y")}, true},
      {"other lengths and bundles are not compared",
       {make_chunk(0, 99, "x", "b1"), make_chunk(10, 1, "y", "b2"), make_chunk(20, 10, "z")}, true},
      {"one extra chunk",
       {make_chunk(0, 10, "x"), make_chunk(10, 10, "y"), make_chunk(20, 10, "z"), make_chunk(30, 1, "w")},
       false},
      {"one missing chunk", {make_chunk(0, 10, "x"), make_chunk(10, 10, "y")}, false},
      {"one other crc", {make_chunk(0, 10, "x"), make_chunk(10, 10, "Y"), make_chunk(20, 10, "z")}, false},
      {"same crcs at other positions",
       {make_chunk(0, 10, "y"), make_chunk(10, 10, "x"), make_chunk(20, 10, "z")}, false},
      {"equal offsets keep manifest order",
       {make_chunk(0, 10, "x"), make_chunk(0, 10, "y"), make_chunk(20, 10, "z")}, true},
      {"equal offsets in the other order",
       {make_chunk(0, 10, "y"), make_chunk(0, 10, "x"), make_chunk(20, 10, "z")}, false},
      {"offsets compare as unsigned",
       {make_chunk(0, 10, "x"), make_chunk(10, 10, "y"), make_chunk(1ull << 63, 10, "z")}, true},
  };
  // The 25 bytes on disk differ from the recorded size of 30 as well, so the cases that expect a
  // match also show that the file's size is not checked.
  write_file("data/a.pak", "content is never compared");
  record(kRecorded, 30);
  for (const auto& c : cases) {
    FileSpec file{"data/a.pak", "", c.manifest_chunks};
    PlannedPatch result = planned({file});
    EXPECT_EQ(result.plan.files.empty(), c.up_to_date) << c.name;
  }
}

// The crc is the same in each case, so the outcome rests on the disk entry and the record alone.
// Links are followed: one that ends at a regular file counts as present, while one that ends at a
// directory or at nothing counts as missing.
TEST_F(PlanningTest, FilesNeedWorkUnlessOnDiskAndRecorded) {
  enum class Entry { None, File, Directory, LinkToFile, LinkToDirectory, DanglingLink };
  struct Case {
    const char* name;
    Entry entry;
    bool recorded;
    bool up_to_date;
  };
  const Case cases[] = {
      {"on disk and recorded", Entry::File, true, true},
      {"recorded but missing on disk", Entry::None, true, false},
      {"on disk but not recorded", Entry::File, false, false},
      {"a directory at the target", Entry::Directory, true, false},
      {"a link to a file", Entry::LinkToFile, true, true},
      {"a link to a directory", Entry::LinkToDirectory, true, false},
      {"a dangling link", Entry::DanglingLink, true, false},
  };
  // Serves two link cases: the file is the target of one and its folder the target of the other.
  write_file("elsewhere/file", "abcd");
  for (const auto& c : cases) {
    // Removes a link itself and not what it points to, so elsewhere/file survives for the later
    // cases.
    fs::remove_all(dir_ / "f.bin");
    // Without this, the record from an earlier case would remain and "on disk but not recorded"
    // would come out as up to date.
    ASSERT_TRUE(purge_file_records(*db_, "f.bin").ok());
    FileSpec file{"f.bin", "", {make_chunk(0, 4, "k")}};
    switch (c.entry) {
      case Entry::None: break;
      case Entry::File: write_file("f.bin", "abcd"); break;
      case Entry::Directory: fs::create_directories(dir_ / "f.bin"); break;
      case Entry::LinkToFile: fs::create_symlink(dir_ / "elsewhere/file", dir_ / "f.bin"); break;
      case Entry::LinkToDirectory: fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "f.bin"); break;
      case Entry::DanglingLink: fs::create_symlink(dir_ / "no such file", dir_ / "f.bin"); break;
    }
    if (c.recorded) record(file, 4);
    PlannedPatch result = planned({file});
    EXPECT_EQ(result.plan.files.empty(), c.up_to_date) << c.name;
  }
}

// Files of several folders, listed back and forth between them: each is
// looked for in its own folder, and a missing folder misses only its files.
TEST_F(PlanningTest, FilesAreFoundWhateverTheOrderOfTheirFolders) {
  const std::vector<std::string> paths = {"a/1", "b/c/2", "a/3", "top", "b/c/4", "gone/5", "a/6", "gone/7"};
  std::vector<FileSpec> files;
  for (const auto& path : paths) {
    FileSpec file{path, "", {make_chunk(0, 1, "k" + path)}};
    // The folder "gone" is not created, yet its files are recorded below like the others, so their
    // absence from disk is the one reason they need work.
    if (!path.starts_with("gone/")) write_file(path, "x");
    record(file, 1);
    files.push_back(file);
  }
  PlannedPatch result = planned(files);
  std::vector<std::string> needing_work;
  for (const auto& task : result.plan.files) needing_work.push_back(task.spec.path);
  // The order is checked too: tasks come out in manifest order.
  EXPECT_EQ(needing_work, (std::vector<std::string>{"gone/5", "gone/7"}));
}

// With no chunks there is no crc that could differ, so an unrecorded file must not pass as
// matching an empty list.
TEST_F(PlanningTest, FileWithoutChunksIsUpToDateOnlyWhenPresentAndRecorded) {
  FileSpec empty{"empty.cfg", "", {}};
  PlannedPatch missing = planned({empty});
  ASSERT_EQ(missing.plan.files.size(), 1u);
  EXPECT_EQ(missing.plan.files[0].size, 0u);
  EXPECT_EQ(missing.plan.files[0].target, game_dir() + "/empty.cfg");
  // A file that needs work has an entry in these maps even when its list is empty; at() would
  // throw if the entry were left out.
  EXPECT_TRUE(missing.plan.local_chunks.at(0).empty());
  EXPECT_TRUE(missing.plan.download_chunks.at(0).empty());
  EXPECT_TRUE(missing.plan.file_bundles.at(0).empty());

  write_file("empty.cfg", "");
  record(empty, 0);
  EXPECT_TRUE(planned({empty}).plan.files.empty());
}

// A recorded chunk can be reused when both crc and length agree. The new file wants c1 with length
// 10, as recorded, so it is copied from old.pak; it wants c2 with length 99 where 20 is recorded,
// so c2 is downloaded despite the equal crc.
TEST_F(PlanningTest, ChunksAreLocalOnlyWhenCrcAndLengthBothMatch) {
  write_file("old.pak", std::string(100, 'o'));
  record({"old.pak", "", {make_chunk(0, 10, "c1"), make_chunk(10, 20, "c2")}}, 30);
  FileSpec up_to_date{"old.pak", "", {make_chunk(0, 10, "c1"), make_chunk(10, 20, "c2")}};
  FileSpec fresh{"new/b.pak", "",
                 {make_chunk(0, 99, "c2", "bundleB", 500, 40),   // other length: downloaded
                  make_chunk(99, 10, "c1", "bundleA", 0, 8),     // local, bundle untouched
                  make_chunk(109, 5, "c3", "bundleC", 100, 7),
                  make_chunk(114, 6, "c4", "bundleB", 40, 30)}};
  PlannedPatch result = planned({up_to_date, fresh});
  const PatchPlan& plan = result.plan;

  ASSERT_EQ(plan.files.size(), 1u);
  // The index is the position in the whole manifest, not among the files needing work: old.pak
  // holds position 0.
  EXPECT_EQ(plan.files[0].index, 1u);
  // Sum of the chunk lengths in the file: 99 + 10 + 5 + 6.
  EXPECT_EQ(plan.files[0].size, 120u);
  EXPECT_EQ(plan.files[0].target, game_dir() + "/new/b.pak");
  ASSERT_EQ(plan.local_chunks.at(1).size(), 1u);
  const LocalChunk& local = plan.local_chunks.at(1)[0];
  EXPECT_EQ(local.chunk.crc, "c1");
  EXPECT_EQ(local.chunk.offset, 99u);
  // Where c1 starts in old.pak, as opposed to chunk.offset, which is where it goes in the new
  // file.
  EXPECT_EQ(local.source_offset, 0);
  EXPECT_EQ(local.source_path, "old.pak");
  std::vector<std::string> download_crcs;
  for (const auto& chunk : plan.download_chunks.at(1)) download_crcs.push_back(chunk.crc);
  EXPECT_EQ(download_crcs, (std::vector<std::string>{"c2", "c3", "c4"}));
  // Bundles are listed in order of first use without repeats: bundleB serves both c2 and c4 but
  // appears once. bundleA is absent because its one chunk is local.
  EXPECT_EQ(plan.file_bundles.at(1), (std::vector<BundleId>{"bundleB", "bundleC"}));
  EXPECT_EQ(plan.bundle_files.size(), 2u);
  EXPECT_EQ(plan.bundle_files.at("bundleB"), (std::vector<ManifestPosition>{1}));
  EXPECT_EQ(plan.bundle_refcount.at("bundleC"), 1u);
  EXPECT_EQ(plan.bundles_to_download.size(), 2u);
  EXPECT_FALSE(plan.bundles_to_download.contains("bundleA"));
  // A bundle counts up to the furthest byte read from it. bundleB ends at max(500 + 40, 40 + 30) =
  // 540 and bundleC at 100 + 7 = 107; gaps between chunks are included.
  EXPECT_EQ(plan.download_bytes, 540u + 107u);  // largest end per bundle
  // An up-to-date file gets no entry at all, unlike a file that needs work but has no local
  // chunks.
  EXPECT_EQ(plan.local_chunks.count(0), 0u);
  // The total covers the whole manifest, so the 30 bytes of the up-to-date file are included.
  EXPECT_EQ(result.total_size, 30u + 120u);
  EXPECT_NE(printed_.find("  Files to process: 1\n  Files up-to-date: 1\n  Local chunks (dedup): 1\n"
                          "  Download chunks: 3\n  Unique bundles needed: 2\n"),
            std::string::npos)
      << printed_;
}

// The reference count is per file, not per chunk: "a" reads two chunks from "shared" but adds one,
// and "b" adds the other. The size takes the furthest end over all files, here 90 + 10 from "b"
// rather than 10 + 10 from "a".
TEST_F(PlanningTest, SharedBundlesListEachFileOnceAndCountThem) {
  std::vector<FileSpec> files = {
      {"a", "", {make_chunk(0, 1, "a1", "shared", 0, 10), make_chunk(1, 1, "a2", "shared", 10, 10)}},
      {"b", "", {make_chunk(0, 1, "b1", "solo", 0, 5), make_chunk(1, 1, "b2", "shared", 90, 10)}},
  };
  PatchPlan plan = planned(files).plan;
  EXPECT_EQ(plan.bundle_files.at("shared"), (std::vector<ManifestPosition>{0, 1}));
  EXPECT_EQ(plan.bundle_refcount.at("shared"), 2u);
  EXPECT_EQ(plan.bundle_refcount.at("solo"), 1u);
  EXPECT_EQ(plan.file_bundles.at(0), (std::vector<BundleId>{"shared"}));
  EXPECT_EQ(plan.file_bundles.at(1), (std::vector<BundleId>{"solo", "shared"}));
  EXPECT_EQ(plan.download_bytes, 100u + 5u);
}

// The source of a local chunk need not be in the manifest: src.pak is recorded but not listed. As
// no chunk is left to download, the bundle named in the manifest is not needed, and its leftover
// file is deleted like that of an unknown bundle.
TEST_F(PlanningTest, AllLocalFileNeedsNoBundleAndItsBundleFileIsStale) {
  write_file("src.pak", "0123456789");
  record({"src.pak", "", {make_chunk(0, 10, "same")}}, 10);
  fs::create_directories(dir_ / ".bundles");
  write_file(".bundles/localonly.bin", "old bundle");
  FileSpec copy{"copy.pak", "", {make_chunk(0, 10, "same", "localonly")}};
  PlannedPatch result = planned({copy});
  ASSERT_EQ(result.plan.files.size(), 1u);
  EXPECT_TRUE(result.plan.download_chunks.at(0).empty());
  EXPECT_TRUE(result.plan.file_bundles.at(0).empty());
  EXPECT_TRUE(result.plan.bundle_files.empty());
  EXPECT_TRUE(result.plan.cached_bundles.empty());
  EXPECT_TRUE(result.plan.bundles_to_download.empty());
  EXPECT_FALSE(exists(".bundles/localonly.bin"));
  EXPECT_NE(printed_.find("  Stale bundles cleaned: 1\n"), std::string::npos);
}

// Of the five entries, b.bin alone is deleted: it ends in .bin and no file needs bundle b.
// c.bin.bin is taken for a leftover of the needed bundle c, so it stays, but c.bin itself cannot
// be read and c is fetched again.
TEST_F(PlanningTest, ResumeKeepsNeededBundlesAndCleansOnlyStaleBinFiles) {
  fs::create_directories(dir_ / ".bundles");
  write_file(".bundles/a.bin", std::string(1000, 'a'));  // exactly the bytes the plan reads
  write_file(".bundles/b.bin", "stale b");
  write_file(".bundles/notes.txt", "left alone");
  write_file(".bundles/c.bin.bin", "names bundle c, but c.bin is missing");
  write_file(".bundles/a.bin.part", "not a bundle name");
  std::vector<FileSpec> files = {
      {"one", "", {make_chunk(0, 5, "k1", "a", 0, 1000), make_chunk(5, 5, "k2", "c", 0, 300)}},
      {"two", "", {make_chunk(0, 5, "k3", "d", 10, 2'000'000)}},
  };
  PlannedPatch result = planned(files);
  const PatchPlan& plan = result.plan;
  EXPECT_EQ(plan.cached_bundles, (std::unordered_set<BundleId>{"a"}));
  EXPECT_EQ(plan.bundles_to_download, (std::unordered_set<BundleId>{"c", "d"}));
  // Cached bundles are left out of this sum: 300 for c plus 10 + 2'000'000 for d. The text shows 1
  // MB because the division by 1 << 20 rounds down.
  EXPECT_EQ(plan.download_bytes, 2'000'310u);
  // Cached bundles do have a size here: the number of bytes the plan needs from each, not the
  // length of a file on disk.
  EXPECT_EQ(plan.bundle_sizes, (std::unordered_map<BundleId, std::uint64_t>{{"a", 1000}, {"c", 300}, {"d", 2'000'010}}));
  EXPECT_TRUE(exists(".bundles/a.bin"));
  EXPECT_FALSE(exists(".bundles/b.bin"));
  EXPECT_TRUE(exists(".bundles/notes.txt"));
  EXPECT_TRUE(exists(".bundles/c.bin.bin"));
  EXPECT_TRUE(exists(".bundles/a.bin.part"));
  EXPECT_EQ(result.bundles_dir, game_dir() + "/.bundles");
  EXPECT_NE(printed_.find("  Bundle c left by an earlier run is unusable (not a readable file); downloading it again\n"),
            std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find("Cleaning up 1 stale bundle files from previous attempts...\n"), std::string::npos);
  EXPECT_NE(printed_.find("\nResume Status:\n  Bundles already cached: 1\n"
                          "  Bundles to download: 2 (1 MB)\n  Stale bundles cleaned: 1\n"),
            std::string::npos)
      << printed_;
}

// A bundle file left by an earlier run is reused only when it can be read and
// holds every byte the plan reads from it (here 100); anything else is
// downloaded again, instead of failing every later run the same way.
TEST_F(PlanningTest, CachedBundlesAreReusedOnlyWhenReadableAndLongEnough) {
  enum class Entry { File, LinkToFile, Fifo, Directory };
  struct Case {
    const char* name;
    const char* entry_name;
    Entry entry;
    std::size_t size;
    bool cached;
  };
  const Case cases[] = {
      {"exactly the bytes needed", "x.bin", Entry::File, 100, true},
      {"longer than needed", "x.bin", Entry::File, 150, true},
      {"one byte short", "x.bin", Entry::File, 99, false},
      {"empty", "x.bin", Entry::File, 0, false},
      {"only a doubled suffix", "x.bin.bin", Entry::File, 100, false},
      {"a link", "x.bin", Entry::LinkToFile, 100, false},
      {"a FIFO", "x.bin", Entry::Fifo, 0, false},
      {"a directory", "x.bin", Entry::Directory, 0, false},
  };
  // The bytes needed come from the range in the bundle, 40 + 60 = 100, and not from the chunk's
  // length of 5 in the file.
  const FileSpec file{"f", "", {make_chunk(0, 5, "k", "x", 40, 60)}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / ".bundles");
    fs::create_directories(dir_ / ".bundles");
    fs::path entry = dir_ / ".bundles" / c.entry_name;
    switch (c.entry) {
      case Entry::File: write_file(std::string(".bundles/") + c.entry_name, std::string(c.size, 'b')); break;
      case Entry::LinkToFile:
        write_file("elsewhere.bin", std::string(c.size, 'b'));
        // The target lies outside .bundles and has the full 100 bytes, so the case fails for being
        // a link and not for its length.
        fs::create_symlink(dir_ / "elsewhere.bin", entry);
        break;
      // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so this
      // case would hang if planning opened it that way.
      case Entry::Fifo: ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
      case Entry::Directory: fs::create_directories(entry); break;
    }
    PlannedPatch result = planned({file});
    EXPECT_EQ(result.plan.cached_bundles.contains("x"), c.cached) << c.name;
    // A needed bundle is in exactly one of the two sets; in both it would be fetched needlessly,
    // in neither it would be missing at assembly.
    EXPECT_EQ(result.plan.bundles_to_download.contains("x"), !c.cached) << c.name;
  }
}

// The text is compared in full, so it also shows what is left out: the lines about removed
// temporary files and stale bundles are not printed when there were none.
TEST_F(PlanningTest, EmptyManifestPrintsEveryLineAndPublishesBothStates) {
  PlannedPatch result = planned({});
  EXPECT_TRUE(result.plan.files.empty());
  EXPECT_EQ(result.plan.download_bytes, 0u);
  EXPECT_EQ(result.total_size, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / ".bundles"));
  EXPECT_EQ(without_durations(printed_),
            "========================================\n"
            "PATCH DOWNLOAD STARTED (BUNDLE-CENTRIC MODE)\n"
            "  Total size to process: 0 MB (0 files)\n"
            "========================================\n"
            "Loading chunk index into memory...\n"
            "Loaded 0 chunks into memory in T\n"
            "Loaded chunk index: 0 existing chunks available for deduplication\n"
            "\n"
            "\n"
            "=== Phase 1: Bundle Analysis with Resume & Cleanup ===\n"
            "Analyzed 0 files in T\n"
            "  Files to process: 0\n"
            "  Files up-to-date: 0\n"
            "  Local chunks (dedup): 0\n"
            "  Download chunks: 0\n"
            "  Unique bundles needed: 0\n"
            "\n"
            "Resume Status:\n"
            "  Bundles already cached: 0\n"
            "  Bundles to download: 0 (0 MB)\n"
            "\n"
            "=== Starting Parallel Pipeline: Downloads + Assembly ===\n");
  EXPECT_EQ(game_states(),
            (std::vector<Json>{to_json(GameState{Patching{Scanning{PlanningWork{}}}}),
                               to_json(GameState{Patching{Processing{{0, 0, 0, 0.0}, {0, 0, 0, 0}}}})}));
}

// The two totals measure different things. The download total counts bundle bytes, (1 << 20) + 7,
// while the processing total counts the bytes of the finished files, (3 << 20) + 7, next to the
// file count of 2.
TEST_F(PlanningTest, FirstProcessingStateCarriesTheTotals) {
  std::vector<FileSpec> files = {
      {"big", "", {make_chunk(0, 3u << 20, "big1", "bb", 0, 1u << 20)}},
      {"small", "", {make_chunk(0, 7, "s1", "ss", 0, 7)}},
  };
  PlannedPatch result = planned(files);
  EXPECT_NE(printed_.find("  Total size to process: 3 MB (2 files)\n"), std::string::npos);
  EXPECT_EQ(game_states().back(),
            to_json(GameState{Patching{Processing{{0, (1u << 20) + 7, 0, 0.0},
                                                  {0, 2, 0, (3u << 20) + 7}}}}));
}

TEST_F(PlanningTest, StaleTemporaryFilesAreRemovedEverywhereExceptThroughLinks) {
  // A sibling of the edition directory, not inside it, so the test has to delete it itself.
  fs::path outside = dir_.string() + "_outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.qvl_tmp") << "reached only through a link";
  write_file("top.qvl_tmp", "1");
  write_file("deep/er/x.qvl_tmp", "2");
  write_file(".bundles/b.bin.qvl_tmp", "3");
  write_file("walked.qvl_tmp/inner.qvl_tmp", "4");
  write_file("keep.qvl_tmp.bak", "not a temporary name");
  fs::create_directory_symlink(outside, dir_ / "linked");
  fs::create_symlink(dir_ / "keep.qvl_tmp.bak", dir_ / "link.qvl_tmp");
  planned({});
  // The four are the top-level file, the one under deep/er, the one in .bundles and the one inside
  // walked.qvl_tmp. Directories and links with the suffix are neither removed nor counted. Finding
  // the text at position 0 also shows that this line is printed before anything else.
  EXPECT_EQ(printed_.rfind("Removed 4 stale .qvl_tmp file(s) before patching\n", 0), 0u) << printed_;
  EXPECT_FALSE(exists("top.qvl_tmp"));
  EXPECT_FALSE(exists("deep/er/x.qvl_tmp"));
  EXPECT_FALSE(exists(".bundles/b.bin.qvl_tmp"));
  EXPECT_FALSE(exists("walked.qvl_tmp/inner.qvl_tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "walked.qvl_tmp"));
  EXPECT_TRUE(fs::exists(outside / "kept.qvl_tmp"));
  fs::remove_all(outside);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.qvl_tmp"));
  EXPECT_TRUE(exists("keep.qvl_tmp.bak"));

  // A count that starts above zero shows that the function does not reset it when there is nothing
  // to remove, nor when the directory does not exist.
  std::uint64_t count = 5;
  purge_stale_tmp_files(game_dir(), count);
  EXPECT_EQ(count, 5u);
  purge_stale_tmp_files((dir_ / "no such dir").string(), count);
  EXPECT_EQ(count, 5u);
}

// The flag is set before planning starts, yet the stale bundle is still deleted and its line
// printed before the run stops. Cancellation is a successful result holding PlanningCancelled, not
// an error, so this calls plan; planned would record a failure.
TEST_F(PlanningTest, CancellationIsSeenOnlyAfterTheClean_up) {
  fs::create_directories(dir_ / ".bundles");
  write_file(".bundles/stale.bin", "x");
  cancel_->store(true);
  auto outcome = plan({{"f", "", {make_chunk(0, 1, "c", "needed")}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<PlanningCancelled>(*outcome));
  EXPECT_FALSE(exists(".bundles/stale.bin"));
  std::string tail = "  Stale bundles cleaned: 1\nOperation cancelled during analysis\n";
  ASSERT_GE(printed_.size(), tail.size());
  EXPECT_EQ(printed_.substr(printed_.size() - tail.size()), tail);
  // The scanning state was published but no processing state followed it.
  EXPECT_EQ(game_states(), (std::vector<Json>{to_json(GameState{Patching{Scanning{PlanningWork{}}}})}));
}

// A regular file already has the name, so the directory cannot be made. The system's own message
// follows the prefix and is not compared. Planning fails before it publishes a state, so no
// scanning state is left behind.
TEST_F(PlanningTest, BundlesDirectoryThatCannotBeCreatedFailsPlanning) {
  write_file(".bundles", "a file where the directory belongs");
  auto outcome = plan({});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().rfind("Failed to create bundles directory " + game_dir() + "/.bundles: ", 0), 0u)
      << outcome.error();
  EXPECT_TRUE(game_states().empty());
}

TEST_F(PlanningTest, GameDbErrorsFailPlanning) {
  // A table gone from under the connection: every statement on it fails.
  ASSERT_EQ(sqlite3_exec(db_->handle(), "DROP TABLE chunks", nullptr, nullptr, nullptr), SQLITE_OK);
  // The crc lookup needs the chunk index, so planning stops at loading it. Both ends of the
  // message are checked: the step that failed and SQLite's own reason.
  auto outcome = plan({{"f", "", {make_chunk(0, 1, "c")}}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().rfind("Failed to load chunk index: ", 0), 0u) << outcome.error();
  EXPECT_NE(outcome.error().find("no such table"), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace qvl
