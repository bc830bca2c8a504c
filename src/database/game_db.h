// game.db, the per-edition record of assembled files and their chunks: the
// connection type, the schema, the in-memory records and every statement run
// on the file. Invariants: text values are always bound as parameters; a
// file's `files` row and `chunks` rows are written together in one
// transaction. A GameDb is used by one thread at a time; each user opens its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_spec.h"
#include "common/result.h"
#include "common/shared_text.h"
#include "sqlite/statement.h"

namespace qvl {

// An open connection to one game.db; closed when the object goes.
class GameDb {
 public:
  using Statement = sqlite::Statement;

  explicit GameDb(sqlite::Connection handle) : handle_(std::move(handle)) {}
  sqlite3* handle() const { return handle_.get(); }

  // The statements run once per file, prepared on first use and kept, keyed
  // by the address of their (static) text: preparing one costs more than
  // running it.
  Statement& kept_statement(const char* sql) { return kept_statements_[sql]; }

 private:
  sqlite::Connection handle_;
  // Declared after the handle, so they are finalized before it closes.
  std::unordered_map<const char*, Statement> kept_statements_;
};

// A recorded file as read back.
struct FileRecord {
  std::int64_t path_id = 0;
  std::string path;
  std::int64_t size = 0;
  std::string file_hash;
};

// A recorded chunk of one file, as read back (by ascending offset).
struct ChunkRecord {
  std::int64_t length = 0;
  std::string crc;
};

// The identity of a chunk's content: its crc text and decompressed length.
struct ChunkKey {
  std::string crc;
  std::int64_t length = 0;
  bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& key) const noexcept;
};

// A place in a local file where the bytes of a chunk identity lie.
struct ChunkLocation {
  std::int64_t path_id = 0;
  std::int64_t offset = 0;
  SharedText path;  // shared by every chunk of the file
};

using ChunkIndex = std::unordered_map<ChunkKey, ChunkLocation, ChunkKeyHash>;

// Opens (creating when missing) the game.db at `path`; creates the tables
// that are missing (all of them, in one transaction, for a new file),
// requests write-ahead logging and adds the index on files(path) when
// missing. Prints the banner and, for a new file, the schema notice. A
// statement on the connection waits a few seconds for a lock another
// connection holds before it fails.
Result<GameDb> open_game_db(const std::filesystem::path& path);

// Recorded paths that `manifest` no longer lists, in ascending path_id order.
Result<std::vector<std::string>> find_obsolete_files(GameDb& db, const std::vector<FileSpec>& manifest);

// Runs `write` as one transaction whose commit is synced to disk before this
// returns (rolled back when `write` fails), for a change that must be on disk
// before something outside game.db follows it. `write` must not begin a
// transaction of its own. Other commits on this connection are synced later,
// in batches.
Result<void> with_durable_commit(GameDb& db, const std::function<Result<void>()>& write);

// Puts every commit made so far on game.db, by any connection, on disk: a
// checkpoint of the log, which syncs the log before it copies from it. For
// the end of a run, when no other connection reads (a reader's snapshot
// would hold the checkpoint back), before anything outside game.db says the
// run is done.
Result<void> sync_all_commits(GameDb& db);

// Removes the file's chunk rows, then its files row; no row is no change.
Result<void> purge_file_records(GameDb& db, const std::string& path);

// The path_id recorded for `path` (the largest on duplicates); 0 when none.
Result<std::int64_t> lookup_path_id(GameDb& db, const std::string& path);

Result<std::vector<FileRecord>> list_file_records(GameDb& db);

Result<std::vector<ChunkRecord>> list_file_chunks(GameDb& db, std::int64_t path_id);

// One read transaction on `db` for the holder's lifetime: a run of reads
// shares one snapshot and takes the file lock once instead of once per
// statement (what makes checking 100,000 files slow). Write nothing through
// `db` while it is held. Failing to open it fails nothing: the reads then
// lock one by one as before. The thread that holds `db` only.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(GameDb& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  bool open() const { return open_; }

 private:
  GameDb& db_;
  bool open_ = false;
};

// The chunk crcs recorded for every path, read in one pass: checking many
// files against their records without two queries each. A path's list is
// that of its largest path_id (the row lookup_path_id picks), by ascending
// offset. Holds its texts itself; read-only once loaded, any thread.
class RecordedCrcLists {
 public:
  // Where a path_id's crcs lie in the list of all of them.
  struct Range {
    std::int64_t path_id = 0;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // None when the path has no files row; an empty list for a row without
  // chunk rows.
  std::optional<std::span<const std::string_view>> find(std::string_view path) const;
  std::size_t path_count() const { return lists_.size(); }

 private:
  friend Result<RecordedCrcLists> load_recorded_crc_lists(GameDb& db);
  // Every path and every crc, end to end; the keys of lists_ and crcs_ point
  // into them. Vectors, not strings: a move keeps their bytes in place.
  std::vector<char> paths_text_;
  std::vector<char> crcs_text_;
  std::vector<std::string_view> crcs_;
  std::unordered_map<std::string_view, Range> lists_;
};

// Reads the crc lists of every recorded file. Fails on the rows that fail
// load_chunk_index (a value of the wrong type).
Result<RecordedCrcLists> load_recorded_crc_lists(GameDb& db);

// Every recorded chunk identity with one local place where it lies (the
// latest by path_id, then offset). Prints a start line and a count line.
Result<ChunkIndex> load_chunk_index(GameDb& db);

// Records an assembled file and all its chunks in one transaction, replacing
// its earlier records; on failure the earlier records stay. The caller holds
// the pipeline's database write lock.
Result<void> record_assembled_file(GameDb& db, const FileSpec& file, std::uint64_t size);

// A file to record: its manifest entry and its size as assembled.
struct AssembledFile {
  const FileSpec* spec = nullptr;
  std::uint64_t size = 0;
};

// Records several assembled files, each exactly as record_assembled_file
// would, in one transaction: one commit for a group of small files instead
// of one per file. On failure none of them is recorded.
Result<void> record_assembled_files(GameDb& db, std::span<const AssembledFile> files);

}  // namespace qvl
