/*
 * Drives validate_files over a fixture edition whose database records and disk files are made to
 * agree or differ on purpose. Each test adds records, runs validate(), and then compares the
 * returned flag, the captured console text, the path ids left in the database and the published
 * game states. The flag is true when the run was cancelled and false when it reached the end,
 * whatever it found on the way. A database error comes back as a failed result instead.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "common/console.h"
#include "patcher/edition_fixture.h"
#include "validation/file_hash.h"
#include "validation/validation.h"

namespace qvl {
namespace {

using test::without_durations;
namespace fs = std::filesystem;

class ValidationTest : public test::EditionFixture {
 protected:
  // The text is copied into printed_ while the capture is still alive, on success and failure
  // alike, so a test can read it after the call.
  Result<bool> validate() {
    console::Capture capture;
    auto result = validate_files(game_dir(), *db_, game_state_publisher(*app_), cancel_);
    printed_ = capture.out_text();
    return result;
  }
  // Records `path` with the hash of `recorded_content`, then puts
  // `disk_content` on disk (none: nothing on disk).
  void add(const std::string& path, const std::string& recorded_content,
           std::optional<std::string> disk_content, bool with_hash = true) {
    // The recorded content goes to disk first because the digest is taken from a real file; it is
    // removed again so that only disk_content decides what validation finds.
    write_file(path, recorded_content);
    std::string hash;
    if (with_hash) hash = *hash_file_xxh3((dir_ / path).string());
    fs::remove(dir_ / path);
    if (disk_content) write_file(path, *disk_content);
    record({path, hash, {test::make_chunk(0, recorded_content.size(), "c-" + path)}},
           recorded_content.size());
  }
  // The states for 0 up to and including last, so last + 1 entries: (6, 6) gives seven and (1, 0)
  // gives one.
  std::vector<Json> validating_states(std::uint64_t total, std::uint64_t last) {
    std::vector<Json> states;
    for (std::uint64_t i = 0; i <= last; ++i) {
      states.push_back(to_json(GameState{Patching{Scanning{ValidatingFiles{i, total}}}}));
    }
    return states;
  }
  std::string printed_;
};

TEST_F(ValidationTest, EachRecordIsJudgedPrintedAndRepaired) {
  add("ok.dat", "hello", "hello");
  add("gone.dat", "hello", std::nullopt);
  // Six bytes against a recorded five: the size settles it and no hash is reported.
  add("sub/long.dat", "hello", "hello!");
  // Same length as the recorded content, so only the digest can tell them apart.
  add("changed.dat", "hello", "jello");
  // Also absent from disk, yet expected as skipped and not as missing: without a digest there is
  // no verdict and the record stays.
  add("nohash.dat", "hello", std::nullopt, /*with_hash=*/false);
  write_file("caps.dat", "hello");
  std::string upper = *hash_file_xxh3((dir_ / "caps.dat").string());
  // Right content, but a digest in capitals: the comparison is case-sensitive, so the file counts
  // as invalid and is purged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  record({"caps.dat", upper, {test::make_chunk(0, 5, "c-caps")}}, 5);

  auto result = validate();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(*result);

  // ok.dat survives the run and can still be hashed here. changed.dat has been purged by now, so
  // its content is written again under another name to get the digest that was reported.
  const std::string hello = *hash_file_xxh3((dir_ / "ok.dat").string());
  write_file("jello.tmp", "jello");
  const std::string jello = *hash_file_xxh3((dir_ / "jello.tmp").string());
  std::string expected_head =
      "Validating files with xxh3 hash at path " + game_dir() + "\n" +
      "  Valid: ok.dat\n" +
      "  Missing: gone.dat\n" +
      "  Invalid size: sub/long.dat (expected 5, got 6)\n" +
      "Purging file " + game_dir() + "/sub/long.dat\n" +
      "  Invalid hash: changed.dat (expected " + hello + ", got " + jello + ")\n" +
      "Purging file " + game_dir() + "/changed.dat\n" +
      "  Skipping nohash.dat (no hash in database)\n" +
      "  Invalid hash: caps.dat (expected " + upper + ", got " + hello + ")\n" +
      "Purging file " + game_dir() + "/caps.dat\n" +
      "\n========================================\n"
      "VALIDATION SUMMARY (xxh3)\n"
      "  Total files: 6\n"
      "  Valid: 1\n"
      "  Invalid: 3\n"
      "  Missing: 1\n"
      "  Skipped (no hash): 1\n"
      "  Time elapsed: T\n";
  // Elapsed times vary between runs, so they are reduced to T and only the fixed head is compared;
  // the average line is matched by pattern below.
  EXPECT_EQ(without_durations(printed_).substr(0, expected_head.size()), expected_head) << printed_;
  EXPECT_TRUE(std::regex_search(printed_, std::regex(
      "\n  Average: [0-9]+\\.[0-9]{3}s per file\n========================================\n$")))
      << printed_;

  EXPECT_TRUE(exists("ok.dat"));
  for (const char* gone : {"sub/long.dat", "changed.dat", "caps.dat"}) EXPECT_FALSE(exists(gone)) << gone;
  // An id of 0 means the database no longer has the path. Missing and invalid files lose theirs,
  // which leaves them to be fetched anew, while valid and skipped ones keep it.
  EXPECT_NE(path_id("ok.dat"), 0);
  EXPECT_NE(path_id("nohash.dat"), 0);
  for (const char* purged : {"gone.dat", "sub/long.dat", "changed.dat", "caps.dat"}) {
    EXPECT_EQ(path_id(purged), 0) << purged;
  }
  // One state before the first record and one after each of the six, skipped and missing ones
  // included.
  EXPECT_EQ(game_states(), validating_states(6, 6));
}

TEST_F(ValidationTest, EmptyTableGivesZeroCountsAndNoAverage) {
  auto result = validate();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(without_durations(printed_),
            "Validating files with xxh3 hash at path " + game_dir() + "\n" +
                "\n========================================\n"
                "VALIDATION SUMMARY (xxh3)\n"
                "  Total files: 0\n"
                "  Valid: 0\n"
                "  Invalid: 0\n"
                "  Missing: 0\n"
                "  Skipped (no hash): 0\n"
                "  Time elapsed: T\n"
                "========================================\n");
  // Even with nothing to check, the starting state of 0 out of 0 is published once.
  EXPECT_EQ(game_states(), validating_states(0, 0));
}

TEST_F(ValidationTest, CancellationBeforeTheFirstRecordChangesNothing) {
  add("gone.dat", "hello", std::nullopt);
  // Set before the run, so the heading and the starting state still come out, but the missing file
  // is not judged and its record stays.
  cancel_->store(true);
  auto result = validate();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(printed_, "Validating files with xxh3 hash at path " + game_dir() +
                          "\nValidation cancelled after 0 files\n");
  EXPECT_NE(path_id("gone.dat"), 0);
  EXPECT_EQ(game_states(), validating_states(1, 0));
}

TEST_F(ValidationTest, GameDbFailureEndsValidation) {
  // A table gone from under the connection: every statement on it fails.
  ASSERT_EQ(sqlite3_exec(db_->handle(), "DROP TABLE files", nullptr, nullptr, nullptr), SQLITE_OK);
  auto result = validate();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("no such table"), std::string::npos) << result.error();
  // The failure comes before the starting state, so nothing is published.
  EXPECT_TRUE(game_states().empty());
}

}  // namespace
}  // namespace qvl
