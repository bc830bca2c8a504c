// The patch job end to end: real editions packed with zstd, served from a
// loopback server, installed, updated, repaired and cancelled into a real
// edition directory with a real game.db and launcher.db.
#include <gtest/gtest.h>

#include <thread>

#include "patcher_e2e/e2e_fixture.h"

namespace qvl::e2e {
namespace {

using Types = std::vector<std::string>;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(PatchJobE2E, FreshInstallBuildsTheTreeAndEndsReady) {
  fs::path source = make_edition("v1", small_tree(11));
  serve("v1");

  Printed printed = run_capturing("1.0.0");

  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_EQ(state_types(), (Types{"FetchingManifest", "FetchingManifest", "PlanningWork", "Processing", "Ready"}));
  EXPECT_EQ(last_state(), (Json{{"type", "Ready"}, {"data", {{"version", "1.0.0"}}}}));
  auto done = app_->events_named(kPatchingDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, Json(true));
  EXPECT_TRUE(app_->events_named(kPatchingError).empty());
  EXPECT_EQ(get_game_version(slug_), "1.0.0");
  EXPECT_FALSE(marker_set());
  EXPECT_EQ(bundle_files(), std::vector<std::string>{}) << "every bundle is deleted after its last file";
  EXPECT_TRUE(contains(printed.out, "Download phase completed successfully\nAssembly phase completed successfully\n"));
  EXPECT_TRUE(contains(printed.out, "PATCH DOWNLOAD COMPLETED\n"));
  EXPECT_TRUE(contains(printed.out, "Patching done.\nFinding obsolete files\nPurging obsolete files\n"
                                    "Purging obsolete files from database\n"));
  EXPECT_EQ(printed.err, "");
}

TEST_F(PatchJobE2E, SecondRunFindsEverythingUpToDate) {
  fs::path source = make_edition("v1", small_tree(12));
  serve("v1");
  run("1.0.0");
  int requests = server_->bundle_requests();
  app_->clear_events();

  Printed printed = run_capturing("1.0.0");

  EXPECT_EQ(server_->bundle_requests(), requests) << "nothing is downloaded again";
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_TRUE(contains(printed.out, "No files to assemble!\n"));
  EXPECT_TRUE(contains(printed.out, "  Files processed: 0\n  Bundles downloaded: 0\n  Bundles reused: 0\n"
                                    "  Total processed: 0 MB\n  Bytes downloaded: 0 MB\n"
                                    "  Bytes saved (dedup): 0 MB\n  Average speed: 0.00 MB/s\n"));
  EXPECT_FALSE(contains(printed.out, "Bandwidth saved"));
  EXPECT_EQ(last_state(), (Json{{"type", "Ready"}, {"data", {{"version", "1.0.0"}}}}));
}

TEST_F(PatchJobE2E, UpdateReusesLocalChunksAndDropsRemovedFiles) {
  make_edition("v1", small_tree(13));
  packer::MutateOptions mutation;
  mutation.chunk_size = small_pack().chunk_size;
  mutation.changed_chunk_fraction = 0.2;
  mutation.added_max_size = 64u << 10;
  auto mutated = packer::mutate_tree(source_of("v1"), source_of("v2"), mutation);
  ASSERT_TRUE(mutated.ok()) << mutated.error();
  pack_edition("v2");
  serve("v1");
  run("1.0.0");
  serve("v2");
  app_->clear_events();

  Printed printed = run_capturing("2.0.0");

  EXPECT_EQ(tree_differences(source_of("v2"), game_dir_), std::vector<std::string>{});
  for (const auto& removed : mutated->removed) {
    EXPECT_TRUE(contains(printed.out, "Purging file " + game_dir_.string() + "/" + removed + "\n")) << removed;
    EXPECT_TRUE(contains(printed.out, "Purging obsolete file " + removed + " from database\n")) << removed;
  }
  EXPECT_FALSE(contains(printed.out, "Local chunks (dedup): 0\n")) << "unchanged chunks come from local files";
  EXPECT_EQ(get_game_version(slug_), "2.0.0");
  EXPECT_FALSE(marker_set());
  EXPECT_EQ(last_state(), (Json{{"type", "Ready"}, {"data", {{"version", "2.0.0"}}}}));

  // The records now describe the new version: a third run has nothing to do.
  Printed again = run_capturing("2.0.0");
  EXPECT_TRUE(contains(again.out, "No files to assemble!\n"));
}

TEST_F(PatchJobE2E, RepairRebuildsACorruptedFile) {
  fs::path source = make_edition("v1", small_tree(14));
  serve("v1");
  run("1.0.0");
  std::string victim = tree_of(source).rbegin()->first;
  std::string bytes = read_bytes(game_dir_ / victim);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x5a;
  write_bytes(game_dir_ / victim, bytes);
  app_->clear_events();

  run("1.0.0", /*validate=*/true);

  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  Types types = state_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "FetchingManifest");
  EXPECT_EQ(types[1], "ValidatingFiles");
  EXPECT_EQ(types.back(), "Ready");
}

}  // namespace
}  // namespace qvl::e2e
