// game.db on real files: schema creation, path_id assignment and reuse, the
// read operations, the chunk index, and the per-file transaction's rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/console.h"
#include "database/game_db.h"
#include "support/eventually.h"
#include "support/open_descriptors.h"
#include "support/test_files.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// getline drops the newline and a final newline adds no empty entry, so "a\nb\n" gives two lines
// and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Only the offset, length and crc vary; the other fields get fixed values, which no test here
// reads back.
ChunkSpec chunk(std::uint64_t offset, std::uint64_t length, std::string crc) {
  return ChunkSpec{offset, length, std::move(crc), 0, 1, "bundle"};
}

// Runs SQL on the raw connection and returns the first column of every row.
std::vector<std::string> query(sqlite3* db, const std::string& sql, int column = 0) {
  std::vector<std::string> values;
  sqlite3_stmt* statement = nullptr;
  // This is EXPECT because gtest's ASSERT macros need a function returning void. If preparing
  // fails, the statement stays null, the loop ends at once and finalizing it does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // SQLite gives a null pointer for an SQL NULL, which a std::string cannot be built from. The
    // text is copied here because the pointer is good only until the next step or the finalize.
    values.push_back(text ? text : "NULL");
  }
  sqlite3_finalize(statement);
  return values;
}

// Accepts several statements separated by semicolons. A failed ASSERT leaves only this function,
// so the calling test goes on after it.
void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

// Gives each test its own folder and a game.db path inside it. Tests may point path at another
// file before calling open(), and output holds the lines printed by the latest open() or quietly()
// call, so it has to be checked before the next one.
class GameDbTest : public ::testing::Test {
 protected:

  GameDb open() {
    console::Capture capture;
    auto db = open_game_db(path);
    output = lines_of(capture.out_text());
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
  }

  // Runs an operation with its console output captured into output and hands back its result.
  // Unlike open(), it expects nothing of that result, so it also serves calls that are meant to
  // fail.
  template <class F>
  auto quietly(F&& operation) {
    console::Capture capture;
    auto result = operation();
    output = lines_of(capture.out_text());
    return result;
  }

  // Goes through the one-file write, so each call is a commit of its own. Recording a path again
  // replaces its size, hash and chunks.
  void record(GameDb& db, const std::string& file_path, std::uint64_t size, std::vector<ChunkSpec> chunks,
              const std::string& hash = "") {
    auto recorded = record_assembled_file(db, FileSpec{file_path, hash, std::move(chunks)}, size);
    ASSERT_TRUE(recorded.ok()) << recorded.error();
  }

  // Returns 0 for a path that is not recorded, a value the files table refuses as a key, and -1
  // when the look-up itself fails, so an error cannot pass for a missing file.
  std::int64_t path_id_of(GameDb& db, const std::string& file_path) {
    auto path_id = lookup_path_id(db, file_path);
    EXPECT_TRUE(path_id.ok()) << path_id.error();
    return path_id.ok() ? *path_id : -1;
  }

  // Members are initialised in the order they are declared, and dir and path are built from
  // folder, so folder has to stay first.
  test::TempFolder folder{"qvl_game_db"};
  fs::path dir = folder.path();
  fs::path path = dir / "game.db";
  std::vector<std::string> output;
};

TEST_F(GameDbTest, CreatesSchemaOnceAndAsksForWalAtEveryOpen) {
  const std::string rule(40, '=');
  {
    GameDb db = open();
    EXPECT_THAT(output, ElementsAre(rule, "Opening game database at: " + path.string(), rule,
                                    "Database does not exist, creating schema"));
    EXPECT_THAT(query(db.handle(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                ElementsAre("bundle_cache", "chunks", "files"));
    // The stored definition keeps the batch's layout.
    EXPECT_THAT(query(db.handle(), "SELECT sql FROM sqlite_master WHERE name = 'files'"),
                ElementsAre("CREATE TABLE files (\n"
                            "            path_id integer primary key check(path_id != 0),\n"
                            "            path text not null check(length(path) != 0),\n"
                            "            size integer not null,\n"
                            "            timestamp integer not null,\n"
                            "            file_hash text not null default ''\n"
                            "        )"));
    EXPECT_THAT(query(db.handle(), "SELECT sql FROM sqlite_master WHERE name = 'chunks'"),
                ElementsAre("CREATE TABLE chunks (\n"
                            "            path_id integer not null,\n"
                            "            offset integer not null,\n"
                            "            length integer not null,\n"
                            "            crc text not null,\n"
                            "            foreign key (path_id) references files(path_id),\n"
                            "            primary key (path_id, offset)\n"
                            "        ) without rowid"));
    EXPECT_THAT(query(db.handle(), "PRAGMA journal_mode"), ElementsAre("wal"));
    // With foreign keys off, SQLite accepts chunk rows whose path_id has no files row. Later tests
    // rely on this to insert orphans.
    EXPECT_THAT(query(db.handle(), "PRAGMA foreign_keys"), ElementsAre("0"));
  }
  GameDb again = open();
  EXPECT_THAT(output, ElementsAre(rule, "Opening game database at: " + path.string(), rule));
  EXPECT_THAT(query(again.handle(), "PRAGMA journal_mode"), ElementsAre("wal"));
}

// Commits are synced in batches (level 1) except inside with_durable_commit
// (level 2), which writes in one transaction and restores the batched level
// on every way out; a failed write leaves nothing of itself.
TEST_F(GameDbTest, CommitsAreDurableOnlyWhereAsked) {
  GameDb db = open();
  EXPECT_THAT(query(db.handle(), "PRAGMA synchronous"), ElementsAre("1"));
  record(db, "a", 1, {chunk(0, 1, "x")});
  record(db, "b", 1, {chunk(0, 1, "y")});

  std::vector<std::string> level_inside;
  bool in_transaction = false;
  auto written = with_durable_commit(db, [&]() -> Result<void> {
    // Both values are read inside the callback because the level and the transaction are gone
    // again once with_durable_commit returns. Autocommit is 0 while a transaction is open.
    level_inside = query(db.handle(), "PRAGMA synchronous");
    in_transaction = sqlite3_get_autocommit(db.handle()) == 0;
    return purge_file_records(db, "a");
  });
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_THAT(level_inside, ElementsAre("2"));
  EXPECT_TRUE(in_transaction);
  EXPECT_EQ(path_id_of(db, "a"), 0);
  EXPECT_THAT(query(db.handle(), "PRAGMA synchronous"), ElementsAre("1"));

  auto failed = with_durable_commit(db, [&]() -> Result<void> {
    // The purge has to succeed first, so that the failure after it has something to undo.
    if (auto purged = purge_file_records(db, "b"); !purged) return purged;
    return fail("write refused");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write refused");
  // File b was recorded second and so holds 2; the rollback brings its row back under the same id.
  EXPECT_EQ(path_id_of(db, "b"), 2);
  // Only "y" is left, as the chunk of file a went with the first, successful purge.
  EXPECT_THAT(query(db.handle(), "SELECT crc FROM chunks"), ElementsAre("y"));
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
  EXPECT_THAT(query(db.handle(), "PRAGMA synchronous"), ElementsAre("1"));
}

// After sync_all_commits the database file by itself, without its log,
// holds what every connection committed.
TEST_F(GameDbTest, SyncAllCommitsPutsEveryCommitIntoTheFileItself) {
  const fs::path copy = dir / "file-alone.db";
  GameDb db = open();
  GameDb other = open();
  record(db, "a", 1, {chunk(0, 1, "x")});
  record(other, "b", 1, {chunk(0, 1, "y")});
  ASSERT_TRUE(sync_all_commits(db).ok());
  // Only the main file is copied, so a commit still sitting in the write-ahead log would be
  // missing from the copy. Both connections are still open here, so the checkpoint SQLite makes
  // when the last one closes cannot have moved it.
  fs::copy_file(path, copy);
  // open() uses path, so from here on it opens the copy.
  path = copy;
  GameDb alone = open();
  EXPECT_EQ(path_id_of(alone, "a"), 1);
  EXPECT_EQ(path_id_of(alone, "b"), 2);
}

// A game.db that exists without (some of) its tables, as a process stopped
// while creating them one by one leaves it, gets the missing ones with the
// same stored layout, and works; one with all of them is left as it is.
TEST_F(GameDbTest, MissingTablesOfAnExistingFileAreCreated) {
  const std::string rule(40, '=');
  // Joins each table's name with its stored definition, so one comparison covers both which tables
  // exist and how they are laid out.
  const std::string definitions = "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'table' ORDER BY name";
  std::vector<std::string> complete;
  {
    GameDb db = open();
    // A freshly created database supplies the expected definitions for the cases below.
    complete = query(db.handle(), definitions);
  }
  struct Case {
    const char* left;
    std::vector<std::string> dropped;  // from a complete file; none: an empty file
  };
  const Case cases[] = {
      {"an empty file", {}},
      {"no tables", {"files", "chunks", "bundle_cache"}},
      {"the first table", {"chunks", "bundle_cache"}},
      {"all but the last table", {"bundle_cache"}},
  };
  int number = 0;
  for (const Case& left : cases) {
    SCOPED_TRACE(left.left);
    // Each case gets a new file, left1.db to left4.db, so no case sees tables made by an earlier
    // one.
    path = dir / ("left" + std::to_string(++number) + ".db");
    if (left.dropped.empty()) {
      std::ofstream(path).close();
    } else {
      // This connection lives only to the end of the block, so the tables are dropped and it is
      // gone before the open under test.
      GameDb db = open();
      for (const auto& table : left.dropped) run(db.handle(), "DROP TABLE " + table);
    }
    GameDb db = open();
    // These are the lines of the second open(), which replaced those of the one that prepared the
    // file. Even the empty file counts as existing, so the message differs from that for a new
    // database.
    EXPECT_THAT(output, ElementsAre(rule, "Opening game database at: " + path.string(), rule,
                                    "Database is missing its tables, creating them"));
    EXPECT_EQ(query(db.handle(), definitions), complete);
    EXPECT_THAT(query(db.handle(), "PRAGMA journal_mode"), ElementsAre("wal"));
    record(db, "f", 1, {chunk(0, 1, "c")});
    // The id 1 also shows that a files table that was kept is still empty.
    EXPECT_EQ(path_id_of(db, "f"), 1);
  }
  // path still names the last case's file, which now has its three tables. The banner is the title
  // between two rules, hence 3 lines.
  GameDb reopened = open();
  EXPECT_EQ(output.size(), 3u) << "a complete file gets nothing: banner only";
}

TEST_F(GameDbTest, OpenFailsWhereNoFileCanBeCreated) {
  // SQLite creates a missing database file but not a missing folder above it.
  path = dir / "missing" / "game.db";
  // open() cannot be used here, as it expects success and takes the value out of the result.
  auto db = quietly([&] { return open_game_db(path); });
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "unable to open database file (code 14)");
}

TEST_F(GameDbTest, PathIdsAreAssignedAndKept) {
  GameDb db = open();
  EXPECT_EQ(path_id_of(db, "a.bin"), 0);
  record(db, "a.bin", 10, {chunk(0, 4, "c1"), chunk(4, 6, "c2")}, "hash-a");
  record(db, "b.bin", 3, {chunk(0, 3, "c3")});
  EXPECT_EQ(path_id_of(db, "a.bin"), 1);
  EXPECT_EQ(path_id_of(db, "b.bin"), 2);

  // The second record of a.bin replaces the first: size 10 becomes 7 and the two chunks become
  // one, while the path_id stays 1.
  record(db, "a.bin", 7, {chunk(0, 7, "c9")}, "hash-a2");
  EXPECT_EQ(path_id_of(db, "a.bin"), 1);
  auto records = list_file_records(db);
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].path_id, 1);
  EXPECT_EQ((*records)[0].path, "a.bin");
  EXPECT_EQ((*records)[0].size, 7);
  EXPECT_EQ((*records)[0].file_hash, "hash-a2");
  auto chunks = list_file_chunks(db, 1);
  ASSERT_TRUE(chunks.ok()) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].crc, "c9");
  EXPECT_EQ((*chunks)[0].length, 7);
  // A new file after a removal takes one more than the largest key in use.
  ASSERT_TRUE(purge_file_records(db, "a.bin").ok());
  // With a.bin gone, only b.bin with id 2 is left, so c.bin gets 3 and the freed 1 is not used
  // again. An empty chunk list is accepted.
  record(db, "c.bin", 1, {});
  EXPECT_EQ(path_id_of(db, "c.bin"), 3);
}

TEST_F(GameDbTest, LookupTakesLargestPathIdOfDuplicates) {
  GameDb db = open();
  // The files table has no unique rule on path, so plain SQL can add duplicates.
  run(db.handle(), "INSERT INTO files VALUES (5, 'dup', 1, 0, ''), (9, 'dup', 1, 0, ''), (7, 'dup', 1, 0, '')");
  EXPECT_EQ(path_id_of(db, "dup"), 9);
  // A purge takes away only the row that the look-up finds. Here that is 9, which leaves 5 and 7,
  // and the look-up then answers 7.
  ASSERT_TRUE(purge_file_records(db, "dup").ok());
  EXPECT_EQ(path_id_of(db, "dup"), 7);
}

TEST_F(GameDbTest, PurgeRemovesChunksAndFileAndIgnoresUnknownPaths) {
  GameDb db = open();
  record(db, "keep", 1, {chunk(0, 1, "k")});
  // The quotes in this path would end an SQL string early, so it works only if the path reaches
  // SQLite as a value and not as part of the statement.
  record(db, "it's a 'quoted' path", 2, {chunk(0, 1, "q1"), chunk(1, 1, "q2")});
  EXPECT_EQ(path_id_of(db, "it's a 'quoted' path"), 2);

  // Purging an unknown path succeeds and deletes nothing: the one chunk of "keep" and the two of
  // the quoted path make the 3 counted next.
  ASSERT_TRUE(purge_file_records(db, "not recorded").ok());
  EXPECT_THAT(query(db.handle(), "SELECT count(*) FROM chunks"), ElementsAre("3"));

  ASSERT_TRUE(purge_file_records(db, "it's a 'quoted' path").ok());
  EXPECT_EQ(path_id_of(db, "it's a 'quoted' path"), 0);
  EXPECT_THAT(query(db.handle(), "SELECT path_id || ':' || crc FROM chunks"), ElementsAre("1:k"));
}

TEST_F(GameDbTest, ListsChunksByAscendingOffset) {
  GameDb db = open();
  record(db, "f", 30, {chunk(20, 10, "third"), chunk(0, 10, "first"), chunk(10, 10, "second")});
  auto chunks = list_file_chunks(db, 1);
  ASSERT_TRUE(chunks.ok()) << chunks.error();
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].crc, "first");
  EXPECT_EQ((*chunks)[1].crc, "second");
  EXPECT_EQ((*chunks)[2].crc, "third");
  // An unknown path_id gives an empty list and not an error.
  auto none = list_file_chunks(db, 42);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The read of every file's crcs at once answers as lookup_path_id followed by
// list_file_chunks would for each path.
TEST_F(GameDbTest, RecordedCrcListsAnswerAsThePerPathReads) {
  GameDb db = open();
  record(db, "f", 30, {chunk(20, 10, "third"), chunk(0, 10, "first"), chunk(10, 10, "second")});
  record(db, "short", 1, {chunk(0, 1, "s")});
  record(db, "no chunks", 0, {});
  // Duplicate rows of one path: the largest path_id is the one read, rows
  // coming in any order.
  run(db.handle(),
      "INSERT INTO files VALUES (50, 'dup', 1, 0, ''), (90, 'dup', 1, 0, ''), (70, 'dup', 1, 0, '');"
      "INSERT INTO chunks VALUES (50, 0, 1, 'old'), (90, 5, 1, 'b'), (90, 0, 1, 'a'), (70, 0, 1, 'mid')");
  // Chunk rows without a files row belong to no path.
  run(db.handle(), "INSERT INTO chunks VALUES (400, 0, 1, 'orphan')");

  auto lists = load_recorded_crc_lists(db);
  ASSERT_TRUE(lists.ok()) << lists.error();
  // "no chunks" must be found with an empty list, which is not the same as being absent. "F"
  // differs from the recorded "f" only in case and must not be found.
  const std::vector<std::string> paths = {"f", "short", "no chunks", "dup", "not recorded", "F", ""};
  for (const std::string& path : paths) {
    auto found = lists->find(path);
    const std::int64_t path_id = path_id_of(db, path);
    // Found here has to mean the same as a path_id other than 0 there.
    ASSERT_EQ(found.has_value(), path_id != 0) << path;
    if (!found) continue;
    auto chunks = list_file_chunks(db, path_id);
    ASSERT_TRUE(chunks.ok()) << chunks.error();
    std::vector<std::string> expected, got(found->begin(), found->end());
    for (const auto& stored : *chunks) expected.push_back(stored.crc);
    EXPECT_EQ(got, expected) << path;
  }
  // The loop only compares two reads with each other, so this spells the answer out: id 90 wins,
  // and its chunks come by offset, "a" at 0 before "b" at 5, though they were inserted the other
  // way round.
  EXPECT_THAT(std::vector<std::string>(lists->find("dup")->begin(), lists->find("dup")->end()),
              ElementsAre("a", "b"));
}

TEST_F(GameDbTest, RecordedCrcListsRefuseValuesOfTheWrongType) {
  // x'61' is a blob, which SQLite stores unchanged even in a text column, so the row passes the
  // table's checks but is not text. The first case puts a blob in the path, the second in a crc.
  const char* const cases[] = {
      "INSERT INTO files VALUES (1, x'61', 1, 0, '')",
      "INSERT INTO files VALUES (1, 'a', 1, 0, ''); INSERT INTO chunks VALUES (1, 0, 1, x'00')",
  };
  int number = 0;
  for (const char* rows : cases) {
    // Both cases insert path_id 1, so each needs its own file.
    path = dir / ("typed" + std::to_string(++number) + ".db");
    GameDb db = open();
    run(db.handle(), rows);
    auto lists = load_recorded_crc_lists(db);
    ASSERT_FALSE(lists.ok()) << rows;
    EXPECT_THAT(lists.error(), ::testing::HasSubstr("not text")) << rows;
  }
}

TEST_F(GameDbTest, ObsoleteFilesAreThoseTheManifestNoLongerLists) {
  GameDb db = open();
  for (const char* file : {"a", "B", "c", "d"}) record(db, file, 1, {});
  // The recorded "B" does not match the manifest's "b", so paths are compared with case and "B"
  // counts as obsolete. "new" is listed but was never recorded, so it has no part in the result.
  std::vector<FileSpec> manifest = {FileSpec{"c", "", {}}, FileSpec{"b", "", {}}, FileSpec{"new", "", {}}};
  auto obsolete = quietly([&] { return find_obsolete_files(db, manifest); });
  ASSERT_TRUE(obsolete.ok()) << obsolete.error();
  EXPECT_THAT(*obsolete, ElementsAre("a", "B", "d"));
  EXPECT_THAT(output, ElementsAre("Finding obsolete files"));
}

TEST_F(GameDbTest, ChunkIndexKeepsLatestPlaceAndSkipsOrphans) {
  GameDb db = open();
  record(db, "one", 8, {chunk(0, 4, "shared"), chunk(4, 4, "same-in-file")});
  record(db, "two", 12, {chunk(0, 4, "shared"), chunk(4, 4, "same-in-file"), chunk(8, 4, "same-in-file")});
  record(db, "three", 4, {chunk(0, 4, "other-length")});
  record(db, "four", 5, {chunk(0, 5, "other-length")});
  // Path id 99 has no files row, so this chunk has no file it could be read from.
  run(db.handle(), "INSERT INTO chunks VALUES (99, 0, 4, 'orphan')");

  auto index = quietly([&] { return load_chunk_index(db); });
  ASSERT_TRUE(index.ok()) << index.error();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0], "Loading chunk index into memory...");
  // The time taken differs from run to run, so only its form with two decimals is checked.
  EXPECT_TRUE(std::regex_match(output[1], std::regex(R"(Loaded 4 chunks into memory in \d+\.\d\ds)"))) << output[1];

  // Entries are keyed by crc and length together. The seven chunks of the four files share four
  // such keys: "shared" and "same-in-file" with length 4, and "other-length" with 4 and with 5.
  ASSERT_EQ(index->size(), 4u);
  // Files "one" and "two" both have this chunk at offset 0, and the larger path_id, 2, is kept.
  const ChunkLocation& shared = index->at(ChunkKey{"shared", 4});
  EXPECT_EQ(shared.path_id, 2);
  EXPECT_EQ(shared.offset, 0);
  EXPECT_EQ(shared.path, "two");
  // Within file "two" the chunk is at 4 and at 8, and the later offset is kept.
  EXPECT_EQ(index->at(ChunkKey{"same-in-file", 4}).offset, 8);
  EXPECT_EQ(index->at(ChunkKey{"other-length", 4}).path, "three");
  EXPECT_EQ(index->at(ChunkKey{"other-length", 5}).path, "four");
  EXPECT_FALSE(index->contains(ChunkKey{"orphan", 4}));
}

TEST_F(GameDbTest, ChunkIndexOfEmptyDatabase) {
  GameDb db = open();
  auto index = quietly([&] { return load_chunk_index(db); });
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_TRUE(index->empty());
  // at() throws if the second line was not printed, where [] would read past the end.
  EXPECT_TRUE(std::regex_match(output.at(1), std::regex(R"(Loaded 0 chunks into memory in \d+\.\d\ds)")));
}

// Two chunks at one offset break the chunks key: the whole record is rolled
// back and the file's earlier records stay.
TEST_F(GameDbTest, FailedRecordLeavesEarlierRecords) {
  GameDb db = open();
  record(db, "f", 8, {chunk(0, 8, "old")}, "old-hash");
  // The first chunk fits and the second meets it at offset 0, so the failure comes in the middle
  // of the write. Nothing of it may stay, neither the new size and hash nor chunk "x".
  auto failed = record_assembled_file(db, FileSpec{"f", "new-hash", {chunk(0, 4, "x"), chunk(0, 4, "y")}}, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to insert chunk record: UNIQUE constraint failed: chunks.path_id, chunks.offset (code 1555)");
  auto records = list_file_records(db);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].size, 8);
  EXPECT_EQ((*records)[0].file_hash, "old-hash");
  auto chunks = list_file_chunks(db, 1);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].crc, "old");
  // The connection is usable again: no transaction was left open.
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
  // Recording begins its own transaction, which SQLite refuses while another is open on the
  // connection, so this would fail if the rollback had not ended the first one.
  record(db, "f", 4, {chunk(0, 4, "x")});
}

// A group of files is recorded as each would be alone; a failure in any of
// them leaves every record of the group as it was.
TEST_F(GameDbTest, GroupOfFilesIsRecordedWholeOrNotAtAll) {
  GameDb db = open();
  record(db, "changed", 8, {chunk(0, 8, "old")}, "old-hash");
  const std::int64_t changed_id = path_id_of(db, "changed");
  // AssembledFile holds the address of its FileSpec, so the specs are named variables that outlive
  // the calls using them.
  const FileSpec changed{"changed", "new-hash", {chunk(0, 2, "c1"), chunk(2, 2, "c2")}};
  const FileSpec added{"added", "", {chunk(0, 3, "a1")}};
  const FileSpec broken{"broken", "", {chunk(0, 4, "x"), chunk(0, 4, "y")}};

  // The broken file comes last, so the failure strikes after two good files ahead of it in the
  // group, and their records have to be undone as well.
  const AssembledFile failing[] = {{&changed, 4}, {&added, 3}, {&broken, 4}};
  auto failed = record_assembled_files(db, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith("Failed to insert chunk record: UNIQUE constraint failed"));
  EXPECT_THAT(query(db.handle(), "SELECT path || ':' || size || ':' || file_hash FROM files"),
              ElementsAre("changed:8:old-hash"));
  EXPECT_THAT(query(db.handle(), "SELECT crc FROM chunks"), ElementsAre("old"));
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);

  const AssembledFile group[] = {{&changed, 4}, {&added, 3}};
  auto recorded = record_assembled_files(db, group);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  // "added:3:" ends in a colon because that file has an empty hash.
  EXPECT_THAT(query(db.handle(), "SELECT path || ':' || size || ':' || file_hash FROM files ORDER BY path"),
              ElementsAre("added:3:", "changed:4:new-hash"));
  // Neither the rolled back attempt nor the rewrite gives the file a new id.
  EXPECT_EQ(path_id_of(db, "changed"), changed_id);
  EXPECT_THAT(query(db.handle(), "SELECT crc FROM chunks WHERE path_id = " + std::to_string(changed_id) +
                                     " ORDER BY offset"),
              ElementsAre("c1", "c2"));
  EXPECT_THAT(query(db.handle(), "SELECT crc FROM chunks WHERE path_id = " +
                                     std::to_string(path_id_of(db, "added"))),
              ElementsAre("a1"));
}

// A lock another connection holds for a moment is waited for: here the
// tables of a game.db left without them are created once the holder lets go.
TEST_F(GameDbTest, ALockHeldBrieflyByAnotherConnectionIsWaitedFor) {
  std::ofstream(path).close();  // the empty file a stopped first run leaves
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Closes the connection on every way out of the test, a failed ASSERT included.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
  // The empty file is not in WAL mode yet, so an exclusive transaction shuts out readers as well
  // as writers.
  run(holder.get(), "BEGIN EXCLUSIVE");

  // Stays empty until the thread fills it, as a result exists only once the open has returned.
  std::optional<Result<GameDb>> opened;
  // The thread also writes output, through quietly(), so the test must not touch output or opened
  // before the join.
  std::thread opener([&] { opened.emplace(quietly([&] { return open_game_db(path); })); });
  // Released once the opener's connection exists; its first read then waits.
  bool connected = test::eventually([&] { return test::descriptors_open_on(path) >= 2; }, std::chrono::seconds(60));
  // The lock is released and the thread joined before anything is asserted. A failed ASSERT
  // returns at once, and destroying a thread that was not joined ends the whole process.
  run(holder.get(), "ROLLBACK");
  opener.join();

  ASSERT_TRUE(connected) << "the opener never opened game.db";
  ASSERT_TRUE(opened->ok()) << opened->error();
  EXPECT_EQ(query((*opened)->handle(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"3"});
}

// Held past the wait, the lock fails the write with the step that met it.
TEST_F(GameDbTest, AWriterHoldingTheLockPastTheWaitFailsTheRecord) {
  GameDb writer = open();
  GameDb other = open();
  record(writer, "f", 1, {chunk(0, 1, "a")});
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything.
  run(other.handle(), "BEGIN IMMEDIATE");
  // The lock is released by this same thread further down, so it cannot come free during the call
  // and the wait has to run out.
  auto failed = record_assembled_file(writer, FileSpec{"f", "", {chunk(0, 1, "b")}}, 1);
  ASSERT_FALSE(failed.ok());
  // The error names the begin step, so the write lock is asked for there, before a row is touched.
  EXPECT_THAT(failed.error(), StartsWith("Failed to begin transaction: database is locked (code 5)"));
  run(other.handle(), "ROLLBACK");
  EXPECT_EQ(query(writer.handle(), "SELECT crc FROM chunks"), std::vector<std::string>{"a"});
}

// Reads under a snapshot see one state of the file; writes from elsewhere
// show once it ends, and the connection can write again afterwards.
TEST_F(GameDbTest, ReadSnapshotKeepsOneViewUntilItEnds) {
  GameDb reader = open();
  GameDb writer = open();
  record(writer, "a", 1, {chunk(0, 1, "x")});
  {
    ReadSnapshot snapshot(reader);
    ASSERT_TRUE(snapshot.open());
    EXPECT_GT(path_id_of(reader, "a"), 0);
    // In WAL mode a reader does not block a writer, so this commit succeeds while the snapshot is
    // open.
    record(writer, "b", 1, {chunk(0, 1, "y")});
    EXPECT_EQ(path_id_of(reader, "b"), 0) << "a write after the snapshot began is not seen";
  }
  EXPECT_GT(path_id_of(reader, "b"), 0);
  // This would fail if the snapshot's transaction were still open, as recording begins one of its
  // own.
  record(reader, "c", 1, {chunk(0, 1, "z")});
  EXPECT_GT(path_id_of(writer, "c"), 0);
}

// A snapshot that cannot begin (one is already open on the connection)
// changes nothing for the reads, and ending it leaves the outer one alone.
TEST_F(GameDbTest, ReadSnapshotInsideATransactionIsNotOpened) {
  GameDb db = open();
  record(db, "a", 1, {chunk(0, 1, "x")});
  // SQLite does not nest BEGIN, so with this transaction open the snapshot cannot start its own.
  run(db.handle(), "BEGIN");
  {
    ReadSnapshot snapshot(db);
    EXPECT_FALSE(snapshot.open());
    EXPECT_GT(path_id_of(db, "a"), 0);
  }
  EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0) << "the outer transaction is still open";
  // COMMIT fails when no transaction is open, so it confirms once more that the outer one
  // survived.
  run(db.handle(), "COMMIT");
}

TEST_F(GameDbTest, RowOfWrongTypeFailsTheRead) {
  GameDb db = open();
  // SQLite stores text that does not look like a number as text, even in an integer column, so
  // this insert succeeds.
  run(db.handle(), "INSERT INTO files VALUES (1, 'f', 'large', 0, '')");
  auto records = list_file_records(db);
  ASSERT_FALSE(records.ok());
  // Columns are counted from 0: path_id, path, size.
  EXPECT_EQ(records.error(), "column 2 (size) holds text, not an integer");
}

TEST_F(GameDbTest, PathIndexIsAddedToOlderDatabasesWithoutTakingTheWriteLock) {
  {
    GameDb db = open();
    EXPECT_THAT(query(db.handle(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'"),
                ElementsAre("files_path_index"));
    // Dropping the index leaves the file as a database made without it, and the next open has to
    // add it.
    run(db.handle(), "DROP INDEX files_path_index");
  }
  GameDb reopened = open();
  EXPECT_THAT(query(reopened.handle(), "SELECT count(*) FROM sqlite_master WHERE name = 'files_path_index'"),
              ElementsAre("1"));
  // Look-ups by path use it; whole-table reads still come in path_id order.
  EXPECT_THAT(query(reopened.handle(), "EXPLAIN QUERY PLAN SELECT path_id FROM files WHERE path = ?", 3),
              ElementsAre(::testing::HasSubstr("USING COVERING INDEX files_path_index")));
  // The index holds each path with its path_id, so it could answer the first two of these reads by
  // itself, but in path order. A plan of just "SCAN files" means the table is read, in path_id
  // order.
  for (const char* full_read : {"SELECT path FROM files", "SELECT path_id, path FROM files",
                                "SELECT path_id, path, size, timestamp, file_hash FROM files"}) {
    EXPECT_THAT(query(reopened.handle(), std::string("EXPLAIN QUERY PLAN ") + full_read, 3),
                ElementsAre("SCAN files")) << full_read;
  }
  // While another connection writes, a further open still succeeds.
  run(reopened.handle(), "BEGIN IMMEDIATE");
  // Here the index already exists. The other connection keeps the write lock throughout, so the
  // open can succeed only without needing that lock.
  auto during_write = quietly([&] { return open_game_db(path); });
  EXPECT_TRUE(during_write.ok()) << during_write.error();
  run(reopened.handle(), "ROLLBACK");
}

}  // namespace
}  // namespace qvl
