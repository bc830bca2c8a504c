// The patch job against what a hostile server, a damaged disk or a tampered
// edition directory hands it: damaged bundles, a manifest announcing absurd
// sizes, rows of game.db rewritten to point elsewhere, a FIFO where a file
// was, links planted in the edition directory, and a launcher folder whose
// name is not text. Each ends the way a user can recover from, and nothing
// outside the edition directory is ever written, read through or deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "common/console.h"
#include "lib/commands.h"
#include "patcher_e2e/e2e_fixture.h"
#include "support/scripted_server.h"

namespace qvl::e2e {
namespace {

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

constexpr std::size_t kChunk = 32u << 10;

// A small edition of files that do not compress: zstd stores their bytes as
// they are, so a changed byte in a bundle still decodes, to the same length.
class HostileEdition : public PatchJobE2E {
 protected:
  fs::path make_plain_edition(const std::string& name, const std::map<std::string, std::string>& files,
                              bool with_hash = true) {
    for (const auto& [path, bytes] : files) write_bytes(source_of(name) / path, bytes);
    packer::PackOptions pack = small_pack();
    pack.chunk_size = kChunk;
    pack.with_file_hash = with_hash;
    pack_edition(name, pack);
    return source_of(name);
  }
  std::string message() const { return last_state()["data"].value("message", ""); }
  std::set<std::string> manifest_bundle_ids(const std::string& name) const {
    std::set<std::string> ids;
    const Json manifest = manifest_of(name);
    for (const auto& entry : manifest["manifest"]) {
      for (const auto& chunk : entry["chunks"]) ids.insert(chunk["bundle_crc"].get<std::string>());
    }
    return ids;
  }
  // Runs `act` once, on the job's thread, when planning has published the
  // first Processing state: after planning looked at the disk, before any
  // stage reads it.
  void after_planning(std::function<void()> act) {
    auto pending = std::make_shared<std::function<void()>>(std::move(act));
    observed_->observe([pending](std::string_view event, const Json& payload) {
      if (*pending && is_processing_state(event, payload)) std::exchange(*pending, nullptr)();
    });
  }
  // The one run a damaged kept bundle may cost: it ends in an error naming
  // the damage and deletes the bundle, so the next run fetches it once and
  // ends with the edition whole.
  void expect_one_failed_run_then_healed(const fs::path& source, const std::string& error) {
    run_capturing("1.0.0");
    ASSERT_EQ(last_state()["type"], "Error");
    EXPECT_TRUE(contains(message(), error)) << message();
    EXPECT_EQ(bundle_files(), std::vector<std::string>{}) << "the damaged bundle is gone";

    run_capturing("1.0.0");
    EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
    EXPECT_EQ(server_->bundle_requests(), 1);
    EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((game_dir_ / "game.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

// Bytes of the right length but the wrong content pass every check but the
// file hash. The bundles the file came from are deleted then, so the next run
// fetches them again instead of failing on the same bytes for ever.
TEST_F(HostileEdition, BundleWithWrongBytesIsDeletedAfterTheHashMismatch) {
  fs::path source = make_plain_edition("v1", {{"r.bin", random_bytes(2 * kChunk, 41)}});
  serve("v1");
  seed_bundles("v1");
  ASSERT_EQ(bundle_files().size(), 1u);
  fs::path bundle = game_dir_ / ".bundles" / bundle_files()[0];
  std::string bytes = read_bytes(bundle);
  bytes[bytes.size() / 4] ^= 0x20;
  write_bytes(bundle, bytes);

  expect_one_failed_run_then_healed(source, "Assembled file hash mismatch for r.bin");
}

// A kept bundle whose chunk decodes, but to another length than the
// manifest's, is as damaged as one that does not decode: it is deleted, so
// the next run fetches it again instead of failing on it for ever.
TEST_F(HostileEdition, BundleDecodingToAnotherLengthIsDeleted) {
  fs::path source = make_plain_edition("v1", {{"r.bin", random_bytes(kChunk, 43)}});
  serve("v1");
  seed_bundles("v1");
  ASSERT_EQ(bundle_files().size(), 1u);
  fs::path bundle = game_dir_ / ".bundles" / bundle_files()[0];
  const std::size_t length = fs::file_size(bundle);
  // Half a chunk of zeros in one frame, then a skippable frame that pads the
  // bundle to its length: every byte of the chunk's range is a sound frame.
  const std::string zeros(kChunk / 2, '\0');
  std::string damaged(ZSTD_compressBound(zeros.size()), '\0');
  damaged.resize(ZSTD_compress(damaged.data(), damaged.size(), zeros.data(), zeros.size(), 3));
  ASSERT_LE(damaged.size() + 8, length);
  const auto padding = static_cast<std::uint32_t>(length - damaged.size() - 8);
  damaged += std::string("\x50\x2A\x4D\x18", 4);
  for (int shift = 0; shift < 32; shift += 8) damaged += static_cast<char>((padding >> shift) & 0xff);
  damaged += std::string(padding, '\0');
  write_bytes(bundle, damaged);

  expect_one_failed_run_then_healed(source, "Decompressed chunk size mismatch");
}

// A server that answers a bundle's request with another bundle's bytes:
// longer ones cannot be decoded, shorter ones are not even stored; either
// way the message names the bundle and a file that needs it. The wrong
// bytes are not kept, so a run against an honest server then ends well.
TEST_F(HostileEdition, AnotherBundlesBytesAreReportedWithTheBundleAndTheFile) {
  struct Case {
    const char* name;
    std::string other_file;  // the only file of the edition whose bundle is sent instead
    std::string message_start;
  };
  const Case cases[] = {
      {"longer", random_bytes(kChunk, 48), "Assembly phase failed: Assembly worker [0-9]+ failed: "
                                           "Failed to decompress chunk: [^()]+"},
      {"shorter", "x", "Download phase failed: Download worker [0-9]+ failed: Failed to read bytes after 1 "
                       "retries: the reply announces [0-9]+ bytes, fewer than the [0-9]+ needed"},
  };
  std::string notes;
  while (notes.size() < 2 * kChunk) notes += "patch notes, line " + std::to_string(notes.size()) + "\n";
  notes.resize(2 * kChunk);
  fs::path source = make_plain_edition("v1", {{"notes.txt", notes}});
  const std::string id = *manifest_bundle_ids("v1").begin();
  serve("v1");
  for (const auto& c : cases) {
    const std::string other = std::string("other_") + c.name;
    make_plain_edition(other, {{"other.bin", c.other_file}});
    server_->answer_bundle_with(id, pack_of(other) / "chunks" / (*manifest_bundle_ids(other).begin() + ".bin"));

    run_capturing("1.0.0");
    ASSERT_EQ(last_state()["type"], "Error") << c.name << ": " << last_state().dump();
    EXPECT_TRUE(std::regex_match(message(), std::regex(c.message_start + " \\(bundle " + id + ", file notes\\.txt\\)")))
        << c.name << ": " << message();
    EXPECT_EQ(bundle_files(), std::vector<std::string>{}) << c.name;
  }

  server_->answer_bundle_with(id, {});
  run_capturing("1.0.0");
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

// An edition like the small one, with one large file that spans many bundles:
// the file that a damaged bundle hides the rest of its bundles behind.
packer::TreeOptions tree_with_a_large_file(std::uint64_t seed) {
  packer::TreeOptions tree = small_tree(seed);
  tree.large = {1, 600u << 10, 700u << 10};
  return tree;
}

// A server that damages the first answer for every bundle: the run that
// stores them fails with the text of the first damage it meets, and finds
// and deletes every damaged bundle on its way, those of the files it could
// not build included. So the first run against an honest server ends Ready
// with the edition whole.
struct DamageOnce {
  const char* name;
  EditionServer::Damage damage;
  const char* failure;  // regex over the text after the worker's number
};

class EveryBundleDamagedOnce : public HostileEdition, public testing::WithParamInterface<DamageOnce> {};

TEST_P(EveryBundleDamagedOnce, TheFirstHonestRunEndsReady) {
  const DamageOnce& c = GetParam();
  fs::path source = make_edition("v1", tree_with_a_large_file(61));
  serve("v1");
  server_->damage_each_bundle_once(c.damage);

  Printed damaged = run_capturing("1.0.0");
  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_TRUE(std::regex_match(message(), std::regex(std::string("Assembly phase failed: Assembly worker [0-9]+ failed: ") +
                                                     c.failure)))
      << message();
  EXPECT_EQ(damaged.err, message() + "\n") << "only the run's failure is reported";

  run_capturing("1.0.0");
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  EXPECT_EQ(bundle_files(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Damage, EveryBundleDamagedOnce,
    testing::Values(DamageOnce{"EndlessZeros", EditionServer::Damage::EndlessZeros,
                               "Failed to decompress chunk: Unknown frame descriptor \\(bundle [0-9a-f]+, file [^ ]+\\)"},
                    DamageOnce{"OneByteFlipped", EditionServer::Damage::OneByteFlipped,
                               "(Failed to decompress chunk: .+ \\(bundle [0-9a-f]+, file [^ ]+\\)|"
                               "Decompressed chunk size mismatch: [0-9]+ != [0-9]+|"
                               "Assembled file hash mismatch for [^ ]+ \\(expected [0-9a-f]{32}, got [0-9a-f]{32}\\))"}),
    [](const testing::TestParamInfo<DamageOnce>& info) { return std::string(info.param.name); });

// Damaged bundles stored by a run whose download stage then fails (one
// bundle is answered too short every time): the run still builds every file
// whose bundles it has, meets the damaged ones and deletes them with the
// unchecked bundles of the files it gave up on. The first honest run ends Ready.
TEST_F(HostileEdition, DamagedBundlesOfARunWhoseDownloadsFailAreGoneAfterIt) {
  fs::path source = make_edition("v1", tree_with_a_large_file(62));
  make_plain_edition("tiny", {{"tiny.bin", "x"}});
  serve("v1");
  std::string short_id;  // the large file's first bundle: the rest of its bundles are never read
  const Json manifest = manifest_of("v1");
  for (const auto& entry : manifest["manifest"]) {
    if (entry["path"].get<std::string>().starts_with("large/")) short_id = entry["chunks"][0]["bundle_crc"];
  }
  ASSERT_FALSE(short_id.empty());
  server_->damage_each_bundle_once(EditionServer::Damage::EndlessZeros);
  server_->answer_bundle_with(short_id, pack_of("tiny") / "chunks" / (*manifest_bundle_ids("tiny").begin() + ".bin"));

  run_capturing("1.0.0");
  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_TRUE(message().starts_with("Download phase failed: ")) << message();
  EXPECT_TRUE(contains(message(), "(bundle " + short_id + ", file ")) << message();

  server_->answer_bundle_with(short_id, {});
  server_->damage_each_bundle_once(EditionServer::Damage::None);
  run_capturing("1.0.0");
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

// A manifest reply announcing more bytes than any memory holds: the job ends
// in the Error state (never stays Patching), with the load's text.
TEST_F(HostileEdition, ManifestAnnouncingAnAbsurdLengthEndsInError) {
  make_edition("v1", small_tree(42));
  serve("v1");
  testing_support::ScriptedServer manifest_server(
      {testing_support::http_reply(200, "OK", read_bytes(pack_of("v1") / "manifest.json"), 9'000'000'000'000'000'000ull)});
  PatchJob absurd = job("1.0.0");
  absurd.manifest_url = "HTTP" + manifest_server.url().substr(4);  // as given: not upgraded to https

  console::Capture capture;
  run_patch_job(absurd, quick_settings());

  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_TRUE(message().starts_with("Failed to load manifest: Failed to read manifest response after 1 retries: "))
      << message();
  EXPECT_EQ(last_state()["data"]["can_retry"], true);
  ASSERT_EQ(app_->events_named(kPatchingError).size(), 1u);
}

// A row of game.db rewritten to lead out of the edition directory: validation
// and the removal of obsolete files would delete what it names. It is skipped
// with a line instead, and the file outside stays.
TEST_F(HostileEdition, TamperedGameDbRowsAreSkippedNeverUsed) {
  fs::path source = make_edition("v1", small_tree(43));
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready");
  write_bytes(root_ / "victim.txt", "not the game's");
  std::string first_path = manifest_of("v1")["manifest"][0]["path"];
  sql("UPDATE files SET path = '../../victim.txt' WHERE path = '" + first_path + "'");

  Printed printed = run_capturing("1.0.0", /*validate=*/true);

  EXPECT_EQ(read_bytes(root_ / "victim.txt"), "not the game's");
  EXPECT_TRUE(contains(printed.out, "Skipping a game database row with an unsafe path: \"../../victim.txt\"\n"))
      << printed.out;
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

// A recorded file replaced by a FIFO once planning has chosen it as the
// source of a chunk that another file reuses: the worker that reads it must
// fail the file at once, not wait for a writer; the next run does not read it.
TEST_F(HostileEdition, AFifoWhereAReusedChunkLiesFailsInsteadOfHanging) {
  const std::string bytes = random_bytes(kChunk, 44);
  make_plain_edition("v1", {{"a.bin", bytes}});
  make_plain_edition("v2", {{"a.bin", bytes}, {"b.bin", bytes}});
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready");
  serve("v2");
  after_planning([&] {
    fs::remove(game_dir_ / "a.bin");
    ASSERT_EQ(::mkfifo((game_dir_ / "a.bin").c_str(), 0600), 0);
  });

  auto finished = std::async(std::launch::async, [&] { return run_capturing("2.0.0"); });
  if (finished.wait_for(30s) != std::future_status::ready) {  // a hang guard, not a speed target
    int writer = ::open((game_dir_ / "a.bin").c_str(), O_RDWR);  // lets the stuck open go on
    finished.wait();
    ::close(writer);
    FAIL() << "the assembly worker waits on the FIFO";
  }
  finished.get();
  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_TRUE(contains(message(), "Failed to open source file a.bin: not a regular file")) << message();

  run_capturing("2.0.0");
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(read_bytes(game_dir_ / "b.bin"), bytes);
}

// A recorded file that no longer holds what game.db says, whose chunks a file
// of the next run would copy: deleted by the player (or by a repair stopped
// before it forgot the file), cut short, or edited in place. A run may fail
// once on it at most; the next one ends Ready with the right bytes.
struct LostSource {
  const char* name;
  const char* version;  // "1.0.0": the same version again; "2.0.0": an update
  void (*damage)(const fs::path& file);
  bool after_planning;  // damaged once planning has chosen its chunks
  bool first_run_fails;
  const char* built;  // the file made from the damaged one's chunks
};

class SourceLost : public HostileEdition, public testing::WithParamInterface<LostSource> {};

TEST_P(SourceLost, AtMostOneRunFails) {
  const LostSource& c = GetParam();
  const std::string a = random_bytes(2 * kChunk, 49);
  const std::string b = random_bytes(kChunk, 50);
  make_plain_edition("v1", {{"a.bin", a}, {"b.bin", b}});
  make_plain_edition("v2", {{"a.bin", a}, {"b.bin", b}, {"c.bin", a}});
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready");
  const std::string name = std::string(c.version) == "1.0.0" ? "v1" : "v2";
  serve(name);
  fs::path damaged = game_dir_ / "a.bin";
  if (c.after_planning) after_planning([&] { c.damage(damaged); });
  else c.damage(damaged);

  Printed first = run_capturing(c.version);
  if (c.first_run_fails) {
    ASSERT_EQ(last_state()["type"], "Error") << c.name;
    Printed second = run_capturing(c.version);
    EXPECT_EQ(last_state()["type"], "Ready") << c.name << ": " << last_state().dump() << second.out;
  } else {
    EXPECT_EQ(last_state()["type"], "Ready") << c.name << ": " << last_state().dump();
    EXPECT_TRUE(contains(first.out, "  Recorded files not reused (missing or changed on disk): 1\n")) << first.out;
  }
  EXPECT_EQ(read_bytes(game_dir_ / c.built), read_bytes(source_of(name) / c.built)) << c.name;
}

void delete_file(const fs::path& file) { fs::remove(file); }
void cut_short(const fs::path& file) { fs::resize_file(file, kChunk + 100); }
void flip_a_byte(const fs::path& file) {
  std::string bytes = read_bytes(file);
  bytes[100] ^= 0x01;
  write_bytes(file, bytes);
}
void prepend_bytes(const fs::path& file) { write_bytes(file, "edited" + read_bytes(file)); }

INSTANTIATE_TEST_SUITE_P(
    Damage, SourceLost,
    testing::Values(LostSource{"DeletedThenSameVersion", "1.0.0", delete_file, false, false, "a.bin"},
                    LostSource{"DeletedThenUpdate", "2.0.0", delete_file, false, false, "c.bin"},
                    LostSource{"CutShortThenUpdate", "2.0.0", cut_short, false, false, "c.bin"},
                    LostSource{"CutShortWhileUpdating", "2.0.0", cut_short, true, true, "c.bin"},
                    LostSource{"EditedSameSizeThenUpdate", "2.0.0", flip_a_byte, false, true, "c.bin"},
                    LostSource{"EditedLongerThenUpdate", "2.0.0", prepend_bytes, false, true, "c.bin"}),
    [](const testing::TestParamInfo<LostSource>& info) { return std::string(info.param.name); });

// A source cut short after planning chose it cannot give its chunk: the file
// fails, and the source's records go with it, as a damaged bundle is deleted.
TEST_F(HostileEdition, ASourceThatCannotBeReadLosesItsRecords) {
  const std::string a = random_bytes(2 * kChunk, 51);
  make_plain_edition("v1", {{"a.bin", a}});
  make_plain_edition("v2", {{"a.bin", a}, {"c.bin", a}});
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready");
  serve("v2");
  after_planning([&] { cut_short(game_dir_ / "a.bin"); });

  run_capturing("2.0.0");

  ASSERT_EQ(last_state()["type"], "Error");
  EXPECT_TRUE(contains(message(), "Failed to read chunk from source file a.bin: ")) << message();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((game_dir_ / "game.db").c_str(), &db), SQLITE_OK);
  int rows = -1;
  sqlite3_exec(db, "SELECT COUNT(*) FROM files WHERE path = 'a.bin'",
               [](void* out, int, char** values, char**) {
                 *static_cast<int*>(out) = std::stoi(values[0]);
                 return 0;
               },
               &rows, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rows, 0);
}

// A folder standing where a recorded file belongs (the file deleted, a
// folder made under its name): an empty one is removed and the file put in
// its place; one that holds anything is never touched, and the message says
// which folder is in the way and that moving it lets the next run finish,
// which it then does. Repair (validation first) ends the same way.
struct FolderInTheWay {
  const char* name;
  const char* path;  // the file replaced by a folder: one of 1 MiB or more is placed alone, a smaller one in a group
  bool holds_a_file;
  bool repair;
};

class FolderWhereAFileBelongs : public HostileEdition, public testing::WithParamInterface<FolderInTheWay> {};

TEST_P(FolderWhereAFileBelongs, IsRemovedWhenEmptyOrNamedWhenNot) {
  const FolderInTheWay& c = GetParam();
  fs::path source = make_plain_edition("v1", {{"large/x.pak", random_bytes(48 * kChunk, 52)},
                                              {"small/y.dat", random_bytes(2 * kChunk, 53)}});
  serve("v1");
  run("1.0.0");
  ASSERT_EQ(last_state()["type"], "Ready");
  const fs::path folder = game_dir_ / c.path;
  fs::remove(folder);
  fs::create_directory(folder);
  if (c.holds_a_file) write_bytes(folder / "mine.txt", "the player's own");

  run_capturing("1.0.0", c.repair);

  if (c.holds_a_file) {
    ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
    EXPECT_TRUE(contains(message(), std::string("Failed to finalize file ") + c.path + ": the folder " +
                                        folder.string() +
                                        " stands where this file belongs; move it elsewhere and the next run can finish"))
        << message();
    EXPECT_EQ(read_bytes(folder / "mine.txt"), "the player's own");
    fs::rename(folder, root_ / "moved");
    run_capturing("1.0.0", c.repair);
    EXPECT_EQ(read_bytes(root_ / "moved" / "mine.txt"), "the player's own");
  }
  EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
  EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderWhereAFileBelongs,
    testing::Values(FolderInTheWay{"EmptyWhereALargeFileBelongs", "large/x.pak", false, false},
                    FolderInTheWay{"EmptyWhereASmallFileBelongsRepair", "small/y.dat", false, true},
                    FolderInTheWay{"HoldingAFileWhereALargeFileBelongsRepair", "large/x.pak", true, true},
                    FolderInTheWay{"HoldingAFileWhereASmallFileBelongs", "small/y.dat", true, false}),
    [](const testing::TestParamInfo<FolderInTheWay>& info) { return std::string(info.param.name); });

// Links planted in the edition directory before a run. Whatever they point
// to, outside the edition directory, keeps its bytes; links in the patcher's
// own places are replaced, a linked game folder, game.db or one of SQLite's
// files beside it stops the run.
struct PlantedLink {
  const char* name;
  const char* link;    // relative to the edition directory
  const char* target;  // relative to the folder outside
  bool ready;
  const char* message_part;
};

class LinkPlanted : public HostileEdition, public testing::WithParamInterface<PlantedLink> {};

TEST_P(LinkPlanted, NothingOutsideTheEditionDirectoryChanges) {
  const PlantedLink& c = GetParam();
  fs::path source = make_plain_edition("v1", {{"sub/one.bin", random_bytes(kChunk, 45)},
                                              {"top.bin", random_bytes(kChunk, 46)}});
  serve("v1");
  fs::path outside = root_ / "outside";
  write_bytes(outside / "victim", "outside bytes");
  write_bytes(outside / "empty", "");  // what a database would be created in
  write_bytes(outside / "stale.bin", "a name the bundle clean-up would take for its own");
  fs::create_directories(outside / "folder");
  auto outside_before = tree_of(outside);
  fs::create_directories(game_dir_ / ".bundles");
  std::string link = c.link;
  if (link == "<each bundle's temporary name>") {
    for (const auto& id : manifest_bundle_ids("v1")) {
      fs::create_symlink(outside / c.target, game_dir_ / ".bundles" / (id + ".bin.qvl_tmp"));
    }
  } else {
    if (link == ".bundles") fs::remove(game_dir_ / ".bundles");
    fs::create_directories((game_dir_ / link).parent_path());
    fs::create_symlink(outside / c.target, game_dir_ / link);
  }

  run_capturing("1.0.0");

  EXPECT_TRUE(tree_of(outside) == outside_before) << c.name;
  EXPECT_EQ(fs::exists(outside / "folder" / "one.bin"), false);
  if (c.ready) {
    EXPECT_EQ(last_state()["type"], "Ready") << last_state().dump();
    EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  } else {
    ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
    EXPECT_TRUE(contains(message(), c.message_part)) << message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkPlanted,
    testing::Values(
        PlantedLink{"Marker", ".qvl_patch_incomplete", "victim", true, ""},
        PlantedLink{"BundlesFolder", ".bundles", "", true, ""},
        PlantedLink{"BundleTemporaryFile", "<each bundle's temporary name>", "victim", true, ""},
        PlantedLink{"GameFolder", "sub", "folder", false, "a symbolic link lies on the path"},
        PlantedLink{"GameDb", "game.db", "empty", false, "game.db is a symbolic link"},
        PlantedLink{"GameDbLog", "game.db-wal", "empty", false, "game.db-wal is a symbolic link, which is not followed"},
        PlantedLink{"GameDbSharedMemory", "game.db-shm", "empty", false,
                    "game.db-shm is a symbolic link, which is not followed"},
        PlantedLink{"GameDbJournal", "game.db-journal", "empty", false,
                    "game.db-journal is a symbolic link, which is not followed"}),
    [](const testing::TestParamInfo<PlantedLink>& info) { return std::string(info.param.name); });

// A launcher folder whose name is not valid text: the job works in that very
// folder (never in a look-alike with U+FFFD in its name), and the install
// status read from it says the edition is ready.
TEST_F(HostileEdition, LauncherFolderNamedOutsideUtf8IsPatchedInPlace) {
  fs::path source = make_plain_edition("v1", {{"qvl.exe", random_bytes(kChunk, 47)}});
  serve("v1");
  const fs::path launcher = root_ / "launch\xff";
  fs::create_directories(launcher);
  App app = std::make_shared<MemoryApp>(launcher / "qvl_launcher", app_data_dir());
  auto call = [&](std::string command, Json args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto reply = promise->get_future();
    EXPECT_TRUE(command_dispatcher(Invocation{std::move(command), std::move(args), app,
                                              [promise](CommandReply r) { promise->set_value(std::move(r)); }}));
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
    return reply.get();
  };

  console::Capture capture;
  CommandReply patched = call("patch", {{"slug", slug_}, {"version", "1.0.0"}, {"manifestUrl", server_->manifest_url()},
                                        {"chunksUrl", server_->chunks_url()}, {"validate", false}});

  ASSERT_TRUE(patched.ok) << patched.error;
  EXPECT_EQ(tree_differences(source, launcher / slug_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root_ / "launch\xef\xbf\xbd"));
  CommandReply status = call("get_install_status", {{"slug", slug_}, {"checkVersion", "1.0.0"}});
  EXPECT_EQ(status.value, Json("READY"));
}

}  // namespace
}  // namespace qvl::e2e
