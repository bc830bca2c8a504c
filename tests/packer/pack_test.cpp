// Packing: what the packer writes must rebuild the source tree byte for byte
// through an independent reader, in the manifest's exact shape, the same way
// every time; dedupe, multi-frame chunks and each deliberate fault must show
// up where a patcher would meet them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "packer/edition_reader.h"
#include "support/test_files.h"
#include "support/packer/files.h"
#include "support/packer/packer.h"
#include "support/packer/prng.h"
#include "support/packer/tree.h"

namespace qvl::packer_test {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using nlohmann::json;
using packer::PackOptions;

// Both the packer options and the expected manifest layout use this value, so offsets can be
// computed here as i * kChunk. Changing it also means rechecking the tree sizes below, which are
// picked to span several chunks.
constexpr std::uint64_t kChunk = 64u << 10;
constexpr const char* kEmptyInputHash = "99aa06d3014798d86001c324468d497f";  // XXH3-128 of no bytes

// The source tree is made once for the suite and shared by its tests, which read it and write
// elsewhere. A test that changed a file in it would alter the input of the tests that run after
// it.
class PackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder lives from here to the delete in TearDownTestSuite,
    // across the separate fixture objects gtest makes for the tests.
    tree_ = new TempFolder();
    packer::TreeOptions options;
    options.seed = 11;
    // Count, smallest size, largest size. With 64 KiB chunks a file of 300 to 600 KiB takes 5 to
    // 10 chunks, and a medium one of 20 to 150 KiB takes 1 to 3.
    options.large = {2, 300u << 10, 600u << 10};
    options.medium = {4, 20u << 10, 150u << 10};
    // The minimum of 1 keeps these files from being empty, so the empty one asked for below is the
    // sole file without chunks: 13 files in all, 12 of them with chunks. The fault tests count on
    // those numbers.
    options.small = {6, 1, 4u << 10};
    options.empty_files = 1;
    auto generated = packer::generate_tree(tree_->path(), options);
    ASSERT_TRUE(generated) << generated.error();
  }
  static void TearDownTestSuite() { delete tree_; }

  static PackOptions small_chunks() {
    PackOptions options;
    options.chunk_size = kChunk;
    return options;
  }

  // json::parse throws on malformed text, so a broken manifest ends the calling test with an
  // exception rather than a failed comparison.
  static json manifest_of(const fs::path& out) { return json::parse(read_whole_file(out / "manifest.json")); }

  static TempFolder* tree_;
  // New for each test, because gtest builds a fixture object per test and pack_directory refuses a
  // folder that already holds files.
  TempFolder out_;
};
TempFolder* PackTest::tree_ = nullptr;

// Packs the shared tree under eight option sets and compares what read_edition rebuilds with the
// source, position by position. That works because the manifest and list_relative_files must give
// the paths in the same order.
TEST_F(PackTest, RoundTripRebuildsEveryFileWithItsHash) {
  struct Case {
    const char* name;
    PackOptions options;
  };
  std::vector<Case> cases = {{"defaults", PackOptions{}}};
  // Each added case starts from small_chunks() and changes at most one thing, so a failure points
  // at a single option. The parameter is auto because every lambda has its own type.
  auto add = [&](const char* name, auto change) {
    PackOptions options = small_chunks();
    change(options);
    cases.push_back({name, options});
  };
  add("small chunks", [](PackOptions&) {});
  add("many small bundles", [](PackOptions& o) { o.bundle_size = 200u << 10; });
  // No chunk fits a limit of one byte, so the limit has to give way: the packer must still store
  // the chunk whole instead of refusing or splitting it.
  add("bundle smaller than a chunk", [](PackOptions& o) { o.bundle_size = 1; });
  add("three frames per chunk", [](PackOptions& o) { o.frames_per_chunk = 3; });
  add("no dedupe", [](PackOptions& o) { o.dedupe = false; });
  // The reader gives "" for a hash the manifest leaves out, which is what the comparison below
  // expects in this case.
  add("no file hash", [](PackOptions& o) { o.with_file_hash = false; });
  add("fast level", [](PackOptions& o) { o.level = 1; });

  auto source_paths = packer::list_relative_files(tree_->path());
  ASSERT_TRUE(source_paths);
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    TempFolder out;
    auto report = packer::pack_directory(tree_->path(), out.path(), options);
    ASSERT_TRUE(report) << report.error();
    auto files = read_edition(out.path());
    ASSERT_TRUE(files) << files.error();

    // Fatal, because the loop indexes source_paths with positions taken from files; a longer file
    // list would read past its end.
    ASSERT_EQ(files->size(), source_paths->size());
    std::uint64_t raw_bytes = 0;
    for (std::size_t i = 0; i < files->size(); ++i) {
      const ReadFile& file = (*files)[i];
      const std::string source = read_whole_file(tree_->path() / (*source_paths)[i]);
      EXPECT_EQ(file.path, (*source_paths)[i]);
      // Compared inside EXPECT_TRUE so that a mismatch prints the path and not hundreds of
      // kilobytes of binary data.
      EXPECT_TRUE(file.bytes == source) << file.path;
      // The expected hash is computed here from the source file, not from the rebuilt bytes, so an
      // error in either the hash or the content shows up separately.
      EXPECT_EQ(file.file_hash, options.with_file_hash ? xxh3_128_text(source) : "") << file.path;
      raw_bytes += source.size();
    }
    EXPECT_EQ(report->files, files->size());
    EXPECT_EQ(report->raw_bytes, raw_bytes);
    // Comparing the folder listing with the report as sets catches both a bundle that was written
    // but not reported and one that was reported but not written.
    std::set<std::string> on_disk;
    for (const auto& bundle : fs::directory_iterator(out / "chunks")) on_disk.insert(bundle.path().filename());
    std::set<std::string> reported;
    for (const auto& id : report->bundle_ids) reported.insert(id + ".bin");
    EXPECT_EQ(on_disk, reported);
    EXPECT_EQ(report->bundles, reported.size());
  }
}

TEST_F(PackTest, ManifestHasTheFormatsKeysOrderAndChunkLayout) {
  PackOptions options = small_chunks();
  // Room for at least four raw 64 KiB chunks, so bundles are shared between chunks and the bundle
  // offsets below are put to use.
  options.bundle_size = 300u << 10;
  auto report = packer::pack_directory(tree_->path(), out_.path(), options);
  ASSERT_TRUE(report) << report.error();
  const json manifest = manifest_of(out_.path());

  ASSERT_EQ(manifest.size(), 1u);
  const json& entries = manifest.at("manifest");
  // Both lists stand in the order the packer must write them. The entry keys are sorted in a copy
  // further down to match the parsed object.
  const std::vector<std::string> entry_keys = {"path", "file_hash", "chunks"};
  const std::vector<std::string> chunk_keys = {"offset", "length", "crc", "bundle_offset", "length_in_bundle",
                                               "bundle_crc"};
  auto keys_of = [](const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  // nlohmann::json sorts keys when parsing; the written order is checked on
  // the raw text instead.
  const std::string text = read_whole_file(out_.path() / "manifest.json");
  // The quotes are part of the search text: without them "offset" would also match inside
  // "bundle_offset", and "crc" inside "bundle_crc".
  const auto path_at = text.find("\"path\"");
  EXPECT_LT(path_at, text.find("\"file_hash\""));
  EXPECT_LT(text.find("\"file_hash\""), text.find("\"chunks\""));
  // The search for chunk keys starts at the first chunk found in the text, which need not belong
  // to the first entry, since an empty file has an empty chunk list.
  const auto chunk_at = text.find("\"offset\"");
  for (std::size_t i = 1; i < chunk_keys.size(); ++i)
    EXPECT_LT(text.find('"' + chunk_keys[i - 1] + '"', chunk_at), text.find('"' + chunk_keys[i] + '"', chunk_at));

  // Bundle id to the highest end offset reached by a chunk in it, gathered over all entries and
  // compared with the file sizes on disk at the end.
  std::map<std::string, std::uint64_t> bundle_ends;
  std::string previous_path;
  for (const auto& entry : entries) {
    std::vector<std::string> sorted_entry_keys = entry_keys;
    std::sort(sorted_entry_keys.begin(), sorted_entry_keys.end());
    EXPECT_EQ(keys_of(entry), sorted_entry_keys);
    const std::string path = entry.at("path");
    // The comparison is strict, so it demands ascending paths and also rejects a path listed
    // twice.
    EXPECT_LT(previous_path, path);
    EXPECT_NE(path.front(), '/');
    EXPECT_EQ(path.find('\\'), std::string::npos);
    previous_path = path;

    const json& chunks = entry.at("chunks");
    const std::uint64_t size = fs::file_size(tree_->path() / path);
    // Division rounded up: 0 bytes give 0 chunks, 1 byte gives 1, 65,536 give 1 and 65,537 give 2.
    EXPECT_EQ(chunks.size(), (size + kChunk - 1) / kChunk) << path;
    if (size == 0) {
      // A file without chunks still gets an entry and a hash, so a patcher can create it and check
      // it like the others.
      EXPECT_EQ(entry.at("file_hash"), kEmptyInputHash);
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const json& chunk = chunks[i];
      // A negative number, a fraction or a number written as a string fails this check, even where
      // a lenient reader would convert it.
      for (const char* key : {"offset", "length", "bundle_offset", "length_in_bundle"})
        EXPECT_TRUE(chunk.at(key).is_number_unsigned()) << key;
      EXPECT_TRUE(chunk.at("crc").is_string());
      EXPECT_EQ(chunk.at("offset").get<std::uint64_t>(), i * kChunk);
      // Full chunks except for the last. A file of 150,000 bytes gives lengths 65,536, 65,536 and
      // 18,928.
      EXPECT_EQ(chunk.at("length").get<std::uint64_t>(), std::min(kChunk, size - i * kChunk));
      // The map creates the entry as 0 on first sight. The maximum is needed because a repeated
      // chunk can point back to an earlier place in a bundle.
      auto& end = bundle_ends[chunk.at("bundle_crc")];
      end = std::max(end, chunk.at("bundle_offset").get<std::uint64_t>() + chunk.at("length_in_bundle").get<std::uint64_t>());
    }
  }
  for (const auto& [id, end] : bundle_ends) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(fs::file_size(out_ / ("chunks/" + id + ".bin")), end) << "a bundle holds nothing past its last chunk";
    // The limit can be held to here because a single chunk is far below 300 KiB; in the one-byte
    // case of the round-trip test it could not be.
    EXPECT_LE(end, options.bundle_size);
  }
}

// Packs twice into separate folders and compares the manifests, the bundle ids in order and the
// bundle contents. Anything that varies between runs, such as a time or a random value in the
// output, would fail it.
TEST_F(PackTest, SameTreeAndOptionsGiveIdenticalOutput) {
  TempFolder second;
  const PackOptions options = small_chunks();
  auto first_report = packer::pack_directory(tree_->path(), out_.path(), options);
  auto second_report = packer::pack_directory(tree_->path(), second.path(), options);
  ASSERT_TRUE(first_report && second_report);
  EXPECT_EQ(read_whole_file(out_ / "manifest.json"), read_whole_file(second / "manifest.json"));
  // Fatal, so that the loop below can use one id to open the bundle in both folders.
  ASSERT_EQ(first_report->bundle_ids, second_report->bundle_ids);
  for (const auto& id : first_report->bundle_ids)
    EXPECT_TRUE(read_whole_file(out_ / ("chunks/" + id + ".bin")) == read_whole_file(second / ("chunks/" + id + ".bin")));
}

TEST_F(PackTest, RefusesBadOptionsAndAnOutputThatHoldsFiles) {
  ASSERT_TRUE(packer::write_file(out_ / "leftover.bin", "x"));
  // The options and the source are valid here, which leaves the leftover file as the reason for
  // the refusal.
  auto busy = packer::pack_directory(tree_->path(), out_.path(), small_chunks());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("not empty"), std::string::npos);

  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto change : {+[](PackOptions& o) { o.chunk_size = 0; }, +[](PackOptions& o) { o.bundle_size = 0; },
                      +[](PackOptions& o) { o.frames_per_chunk = 0; }}) {
    TempFolder out;
    PackOptions options;
    change(options);
    EXPECT_FALSE(packer::pack_directory(tree_->path(), out.path(), options));
  }
  // A fresh output folder, since out_ still holds leftover.bin and would be refused for that
  // instead of for the missing source.
  TempFolder out;
  EXPECT_FALSE(packer::pack_directory(out_ / "no_such_folder", out.path(), PackOptions{}));
}

// Files made of two distinct 64 KiB blocks X and Y: a = XY, b = YX, c = X.
class DedupeTest : public testing::Test {
 protected:
  // Both blocks come from one running generator, so Y continues where X stopped and differs from
  // it. Each is exactly one chunk long, which puts the chunk borders between the blocks: five
  // chunks in all, two of them distinct.
  void SetUp() override {
    std::string x(kChunk, '\0'), y(kChunk, '\0');
    packer::Prng prng(5);
    prng.fill(x.data(), x.size());
    prng.fill(y.data(), y.size());
    ASSERT_TRUE(packer::write_file(source_ / "a.bin", x + y));
    ASSERT_TRUE(packer::write_file(source_ / "b.bin", y + x));
    ASSERT_TRUE(packer::write_file(source_ / "sub/c.bin", x));
  }

  // Packs source_, records the stored chunk count, checks that the edition can be read back and
  // returns its manifest. Call it once per test, as out_ must be empty. It returns a value, so it
  // cannot use ASSERT; after a failed pack it returns a null json, on which the caller's at()
  // throws.
  json pack(bool dedupe) {
    PackOptions options;
    options.chunk_size = kChunk;
    options.dedupe = dedupe;
    auto packed = packer::pack_directory(source_.path(), out_.path(), options);
    EXPECT_TRUE(packed);
    if (!packed) return json();
    stored_chunks_ = packed->stored_chunks;
    auto files = read_edition(out_.path());
    EXPECT_TRUE(files) << files.error();
    return json::parse(read_whole_file(out_ / "manifest.json"));
  }

  // Bundle id, offset and stored length in one string, so two chunk entries give the same text
  // just when they point at the same stored bytes.
  static std::string place_of(const json& chunk) {
    return chunk.at("bundle_crc").get<std::string>() + "@" + std::to_string(chunk.at("bundle_offset").get<std::uint64_t>()) +
           "+" + std::to_string(chunk.at("length_in_bundle").get<std::uint64_t>());
  }

  // crc → every place its chunk entries point at
  static std::map<std::string, std::set<std::string>> places_by_crc(const json& manifest) {
    std::map<std::string, std::set<std::string>> places;
    for (const auto& entry : manifest.at("manifest"))
      for (const auto& chunk : entry.at("chunks")) places[chunk.at("crc")].insert(place_of(chunk));
    return places;
  }

  TempFolder source_, out_;
  std::uint64_t stored_chunks_ = 0;
};

// Five chunk entries but two stored chunks: every entry for X must name one place, and every entry
// for Y another.
TEST_F(DedupeTest, RepeatedChunksPointAtTheFirstStoredCopy) {
  const json manifest = pack(true);
  EXPECT_EQ(stored_chunks_, 2u);
  const auto places = places_by_crc(manifest);
  ASSERT_EQ(places.size(), 2u) << "X and Y have different identities";
  for (const auto& [crc, where] : places) EXPECT_EQ(where.size(), 1u) << crc;
}

TEST_F(DedupeTest, WithoutDedupeEveryChunkIsStoredAgain) {
  const json manifest = pack(false);
  EXPECT_EQ(stored_chunks_, 5u);
  const auto places = places_by_crc(manifest);
  ASSERT_EQ(places.size(), 2u) << "identities do not depend on dedupe";
  // X occurs in a, b and c and Y in a and b, so the places must add up to 3 + 2 = 5.
  std::size_t distinct_places = 0;
  for (const auto& [crc, where] : places) distinct_places += where.size();
  EXPECT_EQ(distinct_places, 5u);
}

// big.dat has three full chunks and one of 2 bytes, so its frame counts must be 4, 4, 4 and 2;
// tiny.dat has one chunk of 2 bytes and so 2 frames.
TEST(MultiFrameTest, ChunksSpanTheRequestedFramesAndShortOnesOnePerByte) {
  TempFolder source, out;
  std::string bytes(3 * kChunk + 2, 'q');
  packer::Prng(9).fill(bytes.data(), kChunk);  // one random chunk, the rest repetitive
  ASSERT_TRUE(packer::write_file(source / "big.dat", bytes));
  ASSERT_TRUE(packer::write_file(source / "tiny.dat", "ab"));
  PackOptions options;
  options.chunk_size = kChunk;
  options.frames_per_chunk = 4;
  // The second and third chunks of big.dat are identical. With dedupe on they would share one
  // stored copy instead of each being stored with its own frames.
  options.dedupe = false;
  ASSERT_TRUE(packer::pack_directory(source.path(), out.path(), options));

  const json manifest = json::parse(read_whole_file(out / "manifest.json"));
  for (const auto& entry : manifest.at("manifest")) {
    for (const auto& chunk : entry.at("chunks")) {
      const std::string bundle = read_whole_file(out / ("chunks/" + chunk.at("bundle_crc").get<std::string>() + ".bin"));
      auto frames = count_frames(bundle.substr(chunk.at("bundle_offset"), chunk.at("length_in_bundle")));
      ASSERT_TRUE(frames) << frames.error();
      EXPECT_EQ(*frames, std::min<std::uint64_t>(4, chunk.at("length"))) << entry.at("path");
    }
  }
  auto files = read_edition(out.path());
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE((*files)[0].bytes == bytes);
  EXPECT_EQ((*files)[1].bytes, "ab");
}

// Packs once without faults to learn the target's path and hash, then once per fault, and expects
// the independent reader to fail on that file with the matching error.
TEST_F(PackTest, EachFaultBreaksTheTargetFileTheWayItSays) {
  struct Case {
    const char* name;
    void (*set)(packer::PackFaults&);
    const char* reader_error;
  };
  const Case cases[] = {
      {"length one off", [](packer::PackFaults& f) { f.length_off_by_one = true; }, "size mismatch"},
      {"corrupt frame", [](packer::PackFaults& f) { f.corrupt_frame = true; }, "decompress"},
      {"truncated bundle", [](packer::PackFaults& f) { f.truncate_bundle = true; }, "range invalid"},
      {"missing bundle", [](packer::PackFaults& f) { f.missing_bundle = true; }, "missing bundle"},
      {"wrong hash", [](packer::PackFaults& f) { f.wrong_file_hash = true; }, "hash mismatch"},
      {"uppercase hash", [](packer::PackFaults& f) { f.uppercase_file_hash = true; }, "hash mismatch"},
  };
  // One bundle per chunk, so damage to a bundle reaches the target file alone.
  PackOptions options = small_chunks();
  options.bundle_size = 1;
  // Counts from zero over the files that have chunks, not over all files, which is why with_chunks
  // leaves out entries with an empty chunk list.
  options.faults.target_file = 2;
  TempFolder clean;
  ASSERT_TRUE(packer::pack_directory(tree_->path(), clean.path(), options));
  const json clean_manifest = manifest_of(clean.path());
  // The pointers refer into clean_manifest, which must therefore stay alive and unchanged until
  // the test ends.
  std::vector<const json*> with_chunks;
  for (const auto& entry : clean_manifest.at("manifest"))
    if (!entry.at("chunks").empty()) with_chunks.push_back(&entry);
  const json& target = *with_chunks.at(2);

  for (const auto& [name, set, reader_error] : cases) {
    SCOPED_TRACE(name);
    TempFolder out;
    // A new copy for each case, so one fault does not carry over into the next.
    PackOptions broken = options;
    set(broken.faults);
    ASSERT_TRUE(packer::pack_directory(tree_->path(), out.path(), broken));
    auto files = read_edition(out.path());
    ASSERT_FALSE(files);
    // rfind with position 0 tests for a prefix: the error must begin with the target's path. As
    // the reader stops at the first failure, this also shows that the files before it were read
    // without error.
    EXPECT_EQ(files.error().rfind(target.at("path").get<std::string>() + ": ", 0), 0u) << files.error();
    EXPECT_NE(files.error().find(reader_error), std::string::npos) << files.error();
  }

  TempFolder out;
  PackOptions upper = options;
  // The reader reports a wrong hash and an uppercase one alike, so the manifest text is checked
  // here to show that this fault keeps the right hash and changes nothing but its case.
  upper.faults.uppercase_file_hash = true;
  ASSERT_TRUE(packer::pack_directory(tree_->path(), out.path(), upper));
  std::string expected = target.at("file_hash");
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  const json upper_manifest = manifest_of(out.path());
  for (const auto& entry : upper_manifest.at("manifest"))
    if (entry.at("path") == target.at("path")) {
      EXPECT_EQ(entry.at("file_hash"), expected);
    }
}

// The tree has 12 files with chunks, so target 1000 does not exist. Refusing it matters because an
// edition packed without the requested damage would make a fault test check nothing.
TEST_F(PackTest, FaultTargetPastTheLastFileWithChunksIsRefused) {
  PackOptions options = small_chunks();
  options.faults.corrupt_frame = true;
  options.faults.target_file = 1000;
  auto packed = packer::pack_directory(tree_->path(), out_.path(), options);
  ASSERT_FALSE(packed);
  EXPECT_NE(packed.error().find("fault target"), std::string::npos);
}

}  // namespace
}  // namespace qvl::packer_test
