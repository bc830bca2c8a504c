// The patch job end to end: real editions packed with zstd, served from a
// loopback server, installed, updated, repaired and cancelled into a real
// edition directory with a real game.db and launcher.db.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "common/console.h"
#include "patcher_e2e/e2e_fixture.h"
#include "support/eventually.h"
#include "support/open_descriptors.h"

namespace qvl::e2e {
namespace {

using Types = std::vector<std::string>;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The first manifest entry that has chunks (the one the packer's faults hit).
const Json& first_chunked(const Json& manifest) {
  for (const auto& entry : manifest["manifest"]) {
    if (!entry["chunks"].empty()) return entry;
  }
  throw std::runtime_error("no file with chunks");
}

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

TEST_F(PatchJobE2E, BundlesLeftByAnInterruptedRunAreReusedNotDownloaded) {
  fs::path source = make_edition("v1", small_tree(15));
  serve("v1");
  seed_bundles("v1");
  std::size_t cached = bundle_files().size();

  Printed printed = run_capturing("1.0.0");

  EXPECT_EQ(server_->bundle_requests(), 0);
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_TRUE(contains(printed.out, "All bundles already cached - skipping download phase!\n"));
  EXPECT_TRUE(contains(printed.out, "  Bundles downloaded: 0\n  Bundles reused: " + std::to_string(cached) + "\n"));
  EXPECT_EQ(bundle_files(), std::vector<std::string>{});
}

// Cancellation requested at the first Processing state, before any stage
// thread runs; the stage it lands in depends on whether downloads remain.
struct CancelCase {
  const char* name;
  bool bundles_cached;
  const char* line;
  const char* purge_ending;
};

class CancelAtProcessing : public PatchJobE2E, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelAtProcessing, EndsCancellingThenNotInstalledWithoutEvents) {
  const CancelCase& c = GetParam();
  make_edition("v1", small_tree(16));
  serve("v1");
  if (c.bundles_cached) seed_bundles("v1");
  fs::create_directories(game_dir_);
  write_bytes(game_dir_ / "left_over.bin.qvl_tmp", "x");  // only the post-run purge may meet it
  bool cancelled = false;
  observed_->observe([&](std::string_view event, const Json& payload) {
    if (!cancelled && is_processing_state(event, payload)) {
      cancelled = true;
      fs::create_directories(game_dir_ / "sub");
      write_bytes(game_dir_ / "sub" / "stale.qvl_tmp", "x");
      cancel_patch();
    }
  });

  Printed printed = run_capturing("1.0.0");

  EXPECT_TRUE(contains(printed.out, std::string(c.line) + "\n")) << printed.out;
  EXPECT_TRUE(contains(printed.out, std::string("Removed 1 stale .qvl_tmp file(s) ") + c.purge_ending + "\n"));
  EXPECT_TRUE(contains(printed.out, "Patching cancelled.\n"));
  Types types = state_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ((Types{types.end() - 2, types.end()}), (Types{"Cancelling", "NotInstalled"}));
  EXPECT_TRUE(app_->events_named(kPatchingDone).empty());
  EXPECT_TRUE(app_->events_named(kPatchingError).empty());
  EXPECT_TRUE(marker_set());
  EXPECT_FALSE(get_game_version(slug_).has_value());
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});
  if (c.bundles_cached) {
    EXPECT_FALSE(bundle_files().empty()) << "bundles stay for the next run";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CancelAtProcessing,
    testing::Values(CancelCase{"downloads", false, "Operation cancelled during downloads",
                               "after download cancellation/failure"},
                    CancelCase{"assembly", true, "Operation cancelled during assembly",
                               "after assembly cancellation"}),
    [](const testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_F(PatchJobE2E, CancelWhileTransfersHangEndsPromptlyAndKeepsStoredBundles) {
  fs::path source = make_edition("v1", small_tree(17));
  serve("v1");
  // One bundle gets through; every other request hangs until the server stops.
  server_->hold_all_but_first();
  std::thread canceller([&] {
    auto passed_stored = [&] {
      std::string passing = server_->passed_bundle();
      return !passing.empty() && fs::exists(game_dir_ / ".bundles" / (passing + ".bin"));
    };
    while (server_->held_requests() == 0 || !passed_stored()) {
      std::this_thread::sleep_for(2ms);
    }
    cancel_patch();
  });
  Printed printed = run_capturing("1.0.0");
  canceller.join();

  EXPECT_TRUE(contains(printed.out, "Operation cancelled during downloads\n"));
  EXPECT_EQ(state_types().back(), "NotInstalled");
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});

  // The next run finishes the job with what is left to fetch.
  server_->release_all();
  int before = server_->bundle_requests();
  run("1.0.0");
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_GT(server_->bundle_requests(), before);
}

// A run that cannot complete: the Error state and "patching_error" carry the
// same message, the marker stays, no version is stored, no temporary file
// is left behind.
struct FailureCase {
  const char* name;
  packer::PackFaults faults;
  const char* message_pattern;  // ECMAScript regex over the whole message
};

class PatchFailure : public PatchJobE2E, public testing::WithParamInterface<FailureCase> {};

TEST_P(PatchFailure, EndsInErrorWithTheStageMessage) {
  const FailureCase& c = GetParam();
  packer::PackOptions pack = small_pack();
  pack.faults = c.faults;
  make_edition("v1", small_tree(18), pack);
  serve("v1");

  Printed printed = run_capturing("1.0.0");

  Json last = last_state();
  ASSERT_EQ(last["type"], "Error") << last.dump();
  std::string message = last["data"]["message"];
  EXPECT_TRUE(std::regex_match(message, std::regex(c.message_pattern))) << message;
  EXPECT_EQ(last["data"]["can_retry"], true);
  auto errors = app_->events_named(kPatchingError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, Json(message));
  EXPECT_TRUE(app_->events_named(kPatchingDone).empty());
  EXPECT_EQ(printed.err, message + "\n") << "printed once, by the pipeline";
  EXPECT_TRUE(marker_set());
  EXPECT_FALSE(get_game_version(slug_).has_value());
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});
}

packer::PackFaults fault(void (*set)(packer::PackFaults&)) {
  packer::PackFaults faults;
  set(faults);
  return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PatchFailure,
    testing::Values(
        FailureCase{"WrongHash", fault([](packer::PackFaults& f) { f.wrong_file_hash = true; }),
                    "Assembly phase failed: Assembly worker [0-9]+ failed: Assembled file hash mismatch for "
                    "[^ ]+ \\(expected [0-9a-f]{32}, got [0-9a-f]{32}\\)"},
        FailureCase{"UppercaseHashNeverMatches", fault([](packer::PackFaults& f) { f.uppercase_file_hash = true; }),
                    "Assembly phase failed: Assembly worker [0-9]+ failed: Assembled file hash mismatch for .*"},
        FailureCase{"LengthOffByOne", fault([](packer::PackFaults& f) { f.length_off_by_one = true; }),
                    "Assembly phase failed: Assembly worker [0-9]+ failed: Decompressed chunk size mismatch: "
                    "([0-9]+) != [0-9]+"},
        FailureCase{"CorruptFrame", fault([](packer::PackFaults& f) { f.corrupt_frame = true; }),
                    "Assembly phase failed: Assembly worker [0-9]+ failed: Failed to decompress chunk: .+"},
        // A bundle shorter than the ranges taken from it is never stored.
        FailureCase{"TruncatedBundle", fault([](packer::PackFaults& f) { f.truncate_bundle = true; }),
                    "Download phase failed: Download worker [0-9]+ failed: Failed to read bytes after 1 retries: "
                    "the reply announces [0-9]+ bytes, fewer than the [0-9]+ needed \\(bundle [^ ]+, file [^ ]+\\)"},
        FailureCase{"MissingBundle", fault([](packer::PackFaults& f) { f.missing_bundle = true; }),
                    "Download phase failed: Download worker [0-9]+ failed: .*404.*"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(PatchJobE2E, OffByOneReportsTheRealSizeAgainstTheDeclaredOne) {
  packer::PackOptions pack = small_pack();
  pack.faults.length_off_by_one = true;
  make_edition("v1", small_tree(19), pack);
  serve("v1");
  Json manifest = manifest_of("v1");
  std::uint64_t declared = first_chunked(manifest)["chunks"][0]["length"];

  run_capturing("1.0.0");

  std::string message = last_state()["data"]["message"];
  EXPECT_TRUE(contains(message, fmt::format("Decompressed chunk size mismatch: {} != {}", declared - 1, declared)))
      << message;
}

// A download stage that fails for good while assembly workers wait for its
// bundles: the run ends (the waits do not outlast the failure) with the
// download stage's message.
TEST_F(PatchJobE2E, DownloadFailureEndsWaitingAssemblyWorkers) {
  make_edition("v1", small_tree(20));
  serve("v1");
  Json manifest = manifest_of("v1");
  std::string failing = manifest["manifest"].back()["chunks"][0]["bundle_crc"];
  server_->fail_bundle(failing);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  Printed printed;
  std::thread job_thread([&] {
    printed = run_capturing("1.0.0");
    finished->store(true);
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;  // a hang guard, not a speed target
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(finished->load()) << "the job is still waiting for a bundle that will never come";
  job_thread.join();

  std::string message = last_state()["data"]["message"];
  EXPECT_TRUE(message.starts_with("Download phase failed: Download worker ")) << message;
  EXPECT_TRUE(contains(message, "500")) << message;
  EXPECT_FALSE(contains(printed.out, "Assembly phase")) << "the assembly result is not looked at";
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});
}

// A damaged bundle left in ".bundles" by an earlier run fails at most one
// run: a corrupt one fails assembly once and is deleted then; one shorter
// than the ranges taken from it is never trusted. Either way a good copy is
// fetched and the edition completes.
struct BadCacheCase {
  const char* name;
  packer::PackFaults faults;
  bool fails_once;
};

class DamagedCachedBundle : public PatchJobE2E, public testing::WithParamInterface<BadCacheCase> {};

TEST_P(DamagedCachedBundle, FailsAtMostOneRunThenIsDownloadedAgain) {
  packer::PackOptions damaged = small_pack();
  damaged.faults = GetParam().faults;
  fs::path source = make_edition("good", small_tree(21));
  auto packed = packer::pack_directory(source, pack_of("bad"), damaged);
  ASSERT_TRUE(packed.ok()) << packed.error();
  serve("good");
  seed_bundles("bad");

  run_capturing("1.0.0");
  if (GetParam().fails_once) {
    ASSERT_EQ(last_state()["type"], "Error");
    EXPECT_EQ(server_->bundle_requests(), 0);
    run_capturing("1.0.0");
  }

  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_GT(server_->bundle_requests(), 0);
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedCachedBundle,
    testing::Values(BadCacheCase{"CorruptFrame", fault([](packer::PackFaults& f) { f.corrupt_frame = true; }), true},
                    BadCacheCase{"Truncated", fault([](packer::PackFaults& f) { f.truncate_bundle = true; }), false}),
    [](const testing::TestParamInfo<BadCacheCase>& info) { return std::string(info.param.name); });

// A cancellation is told from a failure by how the run ended, never by the
// words of its message: a file whose name says "cancel" and fails its hash
// check still ends the run in Error, with the message naming it.
TEST_F(PatchJobE2E, AFailureWhoseMessageSaysCancelEndsInError) {
  write_bytes(source_of("v1") / "cancelled_quest.dat", random_bytes(48u << 10, 20));
  packer::PackOptions pack = small_pack();
  pack.faults.wrong_file_hash = true;
  pack_edition("v1", pack);
  serve("v1");

  run_capturing("1.0.0");

  Json last = last_state();
  ASSERT_EQ(last["type"], "Error") << last.dump();
  std::string message = last["data"]["message"];
  EXPECT_TRUE(contains(message, "hash mismatch for cancelled_quest.dat")) << message;
  EXPECT_EQ(app_->events_named(kPatchingError).size(), 1u);
}

// b.bin holds chunks that the new a.bin reuses, and b.bin itself changes in
// the same run. b.bin is replaced while a.bin still waits for a bundle; a.bin
// must still get the old bytes of b.bin. No file hash in the manifest, so
// nothing but the bytes themselves would tell.
TEST_F(PatchJobE2E, ReusedChunksComeFromTheOldContentOfAFileReplacedInTheSameRun) {
  constexpr std::size_t kChunk = 32u << 10;
  const std::string x = random_bytes(4 * kChunk, 1), y = random_bytes(4 * kChunk, 2);
  const std::string z = random_bytes(kChunk, 3), w = random_bytes(4 * kChunk, 4);
  write_bytes(source_of("v1") / "a.bin", x);
  write_bytes(source_of("v1") / "b.bin", y);
  write_bytes(source_of("v2") / "a.bin", y + z);
  write_bytes(source_of("v2") / "b.bin", w);
  packer::PackOptions pack = small_pack();
  pack.chunk_size = kChunk;
  pack.bundle_size = kChunk;  // one chunk per bundle, so bundles can be held one by one
  pack.with_file_hash = false;
  pack_edition("v1", pack);
  pack_edition("v2", pack);
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();

  serve("v2");
  std::set<std::string> b_bundles;
  Json v2_manifest = manifest_of("v2");
  for (const auto& entry : v2_manifest["manifest"]) {
    if (entry["path"] != "b.bin") continue;
    for (const auto& chunk : entry["chunks"]) b_bundles.insert(chunk["bundle_crc"].get<std::string>());
  }
  server_->hold_all_but(b_bundles);
  std::atomic<bool> job_ended{false};
  std::thread releaser([&] {
    while (!job_ended && read_bytes(game_dir_ / "b.bin") != w) std::this_thread::sleep_for(2ms);
    server_->release_all();
  });
  Printed printed = run_capturing("2.0.0");
  job_ended = true;
  releaser.join();

  ASSERT_TRUE(contains(printed.out, "  Local chunks (dedup): 4\n")) << printed.out;
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_TRUE(read_bytes(game_dir_ / "a.bin") == y + z) << "a.bin was built from the new b.bin";
  EXPECT_TRUE(read_bytes(game_dir_ / "b.bin") == w);
}

// Two manifest entries for one path, next to each other so that two workers
// take them together: the second entry's content is what stays, as if the
// entries had been processed one after the other.
TEST_F(PatchJobE2E, EntriesSharingAPathAreAssembledOneAfterTheOther) {
  fs::path source = make_edition("v1", small_tree(22));
  Json manifest = manifest_of("v1");
  Json& entries = manifest["manifest"];
  std::size_t first = 0, other = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]["chunks"].size() < 3) continue;
    if (first == 0) first = i;
    else if (other == 0) other = i;
  }
  ASSERT_NE(other, 0u);
  const std::string path = entries[first]["path"];
  const std::string other_path = entries[other]["path"];
  Json own_content = entries[first];
  Json other_content = entries[other];
  other_content["path"] = path;
  // The entries for `path`, in order: own, other, own, other.
  for (const Json* copy : {&other_content, &own_content, &other_content}) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(first) + 1, *copy);
  }
  write_bytes(pack_of("v1") / "manifest.json", manifest.dump(1));
  serve("v1");

  run_capturing("1.0.0");

  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
  auto expected = tree_of(source);
  expected[path] = read_bytes(source / other_path);
  EXPECT_TRUE(tree_of(game_dir_) == expected);
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});
}

// Workers take a folder's files together, so that two of them rarely create
// and rename in one folder at once; every file still ends in place. The
// bundles are all on disk, so that no worker waits (a worker that waits
// hands the rest of its folder to the others).
TEST_F(PatchJobE2E, TheFilesOfOneFolderAreAssembledByOneWorker) {
  packer::TreeOptions tree = small_tree(24);
  tree.medium = {0, 0, 0};
  tree.small = {60, 1, 8u << 10};
  tree.folders = 4;
  fs::path source = make_edition("v1", tree);
  serve("v1");
  seed_bundles("v1");

  Printed printed = run_capturing("1.0.0");

  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  std::map<std::string, std::set<std::string>> workers_of_folder;
  const std::regex assembled(R"(  \[Worker (\d+)\] Assembled (.*) \(\d+/\d+ files\))");
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, assembled)) continue;
    workers_of_folder[fs::path(match[2].str()).parent_path().string()].insert(match[1]);
  }
  EXPECT_GE(workers_of_folder.size(), 4u);
  for (const auto& [folder, workers] : workers_of_folder) EXPECT_EQ(workers.size(), 1u) << folder;
}

// QVL_LOCAL_SERVER switches both URLs to the local test server, whatever the
// job was given. It needs port 8080 on the loopback host, which the test
// holds a lock on against the suite's other users of that port; another
// process holding it fails the test rather than skip it unseen.
TEST_F(PatchJobE2E, LocalServerModeFetchesEverythingFromTheLoopbackServer) {
  fs::path source = make_edition("v1", small_tree(23));
  serve("v1");
  EditionServer local(pack_of("v1"), 8080);
  ASSERT_TRUE(local.listening()) << "port 8080 on 127.0.0.1 is taken by another process";
  ::setenv(kLocalServerVariable, "Yes", 1);
  PatchJob unreachable = job("1.0.0");
  unreachable.manifest_url = "http://unreachable.invalid/manifest.json";
  unreachable.chunks_url = "http://unreachable.invalid/chunks";

  console::Capture capture;
  run_patch_job(unreachable, quick_settings());
  std::string printed = capture.out_text();
  ::unsetenv(kLocalServerVariable);

  EXPECT_TRUE(contains(printed, "🔧 Local server mode enabled - using manifest from: http://127.0.0.1:8080/local.manifest\n"
                                "🔧 Local server mode enabled - using chunks from: http://127.0.0.1:8080/chunks\n"));
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_GT(local.bundle_requests(), 0);
  EXPECT_EQ(server_->bundle_requests(), 0);
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

// An unreachable manifest: Error with the load's text, the old version and
// the marker stay.
TEST_F(PatchJobE2E, UnreachableManifestEndsInErrorAndKeepsTheStoredVersion) {
  make_edition("v1", small_tree(24));
  serve("v1");
  run("1.0.0");
  PatchJob broken = job("2.0.0");
  broken.manifest_url = server_->manifest_url() + ".missing";
  console::Capture capture;
  run_patch_job(broken, quick_settings());
  std::string err = capture.err_text();

  std::string message = last_state()["data"]["message"];
  EXPECT_TRUE(message.starts_with("Failed to load manifest: ")) << message;
  EXPECT_EQ(last_state()["data"]["can_retry"], true);
  EXPECT_EQ(err, message + "\n");
  EXPECT_EQ(app_->events_named(kPatchingError).back().payload, Json(message));
  EXPECT_EQ(get_game_version(slug_), "1.0.0");
  EXPECT_TRUE(marker_set());
}

// The records of a file must never describe bytes that are no longer on disk,
// even when a run stops between moving a file into place and recording it.
// Here game.db is locked by another connection at that moment (as a killed
// process would leave the gap): P's old chunk records must not survive next
// to P's new bytes, or the next run would copy "A" from where "B" now lies.
TEST_F(PatchJobE2E, AFileIsNeverInPlaceWhileItsOldRecordsRemain) {
  constexpr std::size_t kChunk = 32u << 10;
  const std::string a = random_bytes(kChunk, 5), b = random_bytes(kChunk, 6), c = random_bytes(kChunk, 7);
  write_bytes(source_of("v1") / "p.bin", a + b);
  write_bytes(source_of("v2") / "p.bin", b + a + c);
  packer::PackOptions pack = small_pack();
  pack.chunk_size = kChunk;
  pack_edition("v1", pack);
  pack_edition("v2", pack);
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();

  serve("v2");
  server_->hold_all_but({});
  // The lock must meet P's worker between moving P into place and recording
  // it, not while it opens game.db: wait for its connection beside the job's.
  // Workers open game.db one at a time and take a file right after, so the
  // first worker connection is the one of the worker that takes P, the only
  // file; the others find nothing to do and close theirs.
  std::thread job_thread([&] { run_capturing("2.0.0"); });
  // A failed assertion below must still let the job end, or the test would
  // die on a running thread and hide what failed.
  struct JobEnd {
    std::thread& thread;
    EditionServer& server;
    ~JobEnd() {
      server.release_all();
      if (thread.joinable()) thread.join();
    }
  } job_end{job_thread, *server_};
  EXPECT_TRUE(test::eventually([&] { return test::descriptors_open_on(game_dir_ / "game.db") >= 2; },
                               std::chrono::seconds(60)))
      << "no assembly worker opened game.db";
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open((game_dir_ / "game.db").c_str(), &locker), SQLITE_OK);
  // A worker that has just opened game.db may still be setting up its
  // connection; with every bundle held it cannot move P yet, so waiting for
  // the write lock changes nothing the test looks at.
  sqlite3_busy_timeout(locker, 30000);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(locker);
  server_->release_all();
  job_thread.join();
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  ASSERT_EQ(last_state()["type"], "Error") << "the locked database stops the run";

  run_capturing("2.0.0");

  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_TRUE(read_bytes(game_dir_ / "p.bin") == b + a + c);
}

// launcher.db is written by the page's saves and sign-in as well as by the
// job: the job's version store waits for a lock another connection holds for
// a moment, and one held past that wait ends the run with the step it met.
TEST_F(PatchJobE2E, TheVersionStoreWaitsForALauncherDbLockAndNamesItsStepPastTheWait) {
  fs::path source = make_edition("v1", small_tree(35));
  serve("v1");
  const fs::path launcher_db = app_data_dir() / kLauncherDbFileName;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(launcher_db.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
  auto hold = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(holder.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder.get());
  };

  hold("BEGIN EXCLUSIVE");
  std::thread job_thread([&] { run_capturing("1.0.0"); });
  // Released once the job's own connection exists; its first statement then waits.
  bool connected = test::eventually([&] { return test::descriptors_open_on(launcher_db) >= 2; },
                                    std::chrono::seconds(120));
  hold("ROLLBACK");
  job_thread.join();
  ASSERT_TRUE(connected) << "the job never opened launcher.db";
  ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(get_game_version(slug_), "1.0.0");
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});

  hold("BEGIN EXCLUSIVE");
  run_capturing("1.0.0");
  hold("ROLLBACK");
  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_EQ(last_state()["data"]["message"], "Failed to store the installed version: database is locked (code 5)");
  EXPECT_TRUE(marker_set());
}

}  // namespace
}  // namespace qvl::e2e
