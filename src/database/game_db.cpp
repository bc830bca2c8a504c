// Every statement text here is part of how game.db looks to other tools and
// to earlier launchers: keep them byte for byte.
#include "database/game_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/edition_files.h"
#include "common/text.h"

namespace qvl {

namespace {

const char* const kSchemaBatch = R"(
        CREATE TABLE files (
            path_id integer primary key check(path_id != 0),
            path text not null check(length(path) != 0),
            size integer not null,
            timestamp integer not null,
            file_hash text not null default ''
        );
        CREATE TABLE chunks (
            path_id integer not null,
            offset integer not null,
            length integer not null,
            crc text not null,
            foreign key (path_id) references files(path_id),
            primary key (path_id, offset)
        ) without rowid;
        CREATE TABLE IF NOT EXISTS bundle_cache (
            bundle_id TEXT PRIMARY KEY,
            data BLOB NOT NULL,
            files_remaining INTEGER NOT NULL,
            size INTEGER NOT NULL
        );
    )";

const char* const kPragmaWal = "PRAGMA journal_mode=WAL;";

// Commits reach the disk with the next sync of the log instead of each on its
// own (or sooner: the system may write the log's pages out at any time).
// Every record is written after the file it describes has been synced under
// its name, so a power loss can only lose the latest records, never make a
// record claim bytes that are not on disk; a file whose record is lost is
// built again by the next run. Saves about one disk sync per assembled file.
const char* const kDeferredCommits = "PRAGMA synchronous=NORMAL";
const char* const kDurableCommits = "PRAGMA synchronous=FULL";

// Planning looks up every manifest path once and assembly twice per file;
// without an index on files(path) each look-up scans the whole table. Older
// launchers ignore an index they did not create. The index carries every
// column so that it is never narrower than the table: SQLite then keeps
// reading whole-table statements ("SELECT path FROM files") from the table in
// path_id order instead of from the index in path order.
const char* const kPathIndex =
    "CREATE INDEX IF NOT EXISTS files_path_index ON files(path, size, timestamp, file_hash)";
const char* const kHasFilesTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'files'";
const char* const kCountSchemaTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('files', 'chunks', 'bundle_cache')";
constexpr std::int64_t kSchemaTableCount = 3;

const char* const kSelectPathIdByPath =
    "\n        SELECT\n            path_id\n        FROM files\n        WHERE\n            path = ?\n        ;\n    ";
const char* const kSelectAllFiles =
    "\n        SELECT\n            path_id,\n            path,\n            size,\n            timestamp,\n"
    "            file_hash\n        FROM files\n        ;\n    ";
const char* const kSelectChunksOfFile =
    "\n        SELECT\n            path_id,\n            offset,\n            length,\n            crc\n"
    "        FROM chunks\n        WHERE\n            path_id = ?\n        ORDER BY offset\n        ;\n    ";
const char* const kSelectAllChunks =
    "\n        SELECT\n            path_id,\n            offset,\n            length,\n            crc\n"
    "        FROM chunks\n    ";
const char* const kSelectPaths = "SELECT path FROM files";
const char* const kSelectPathMap = "SELECT path_id, path FROM files";
// The primary key's order: SQLite reads the table as stored, without a sort.
const char* const kSelectCrcsInOrder = "SELECT path_id, crc FROM chunks ORDER BY path_id, offset";

const char* const kPurgeChunksHead = "\n        DELETE FROM\n            chunks\n        WHERE\n            path_id = ";
const char* const kPurgeFilesHead = "\n        DELETE FROM\n            files\n        WHERE\n            path_id = ";
const char* const kPurgeTail = "\n        ;\n    ";
const char* const kReplaceChunksTail = "\n    ";

// Immediate: the write lock is taken, or waited for, at the start. A
// transaction that begins by reading and then meets another connection's
// write lock fails at once without waiting (SQLite cannot let it wait, as
// its snapshot may be outdated by then).
const char* const kBeginTransaction = "BEGIN IMMEDIATE TRANSACTION";
const char* const kCommit = "COMMIT";
const char* const kRollback = "ROLLBACK";
const char* const kUpsertFile =
    "INSERT OR REPLACE INTO files (path_id, path, size, timestamp, file_hash) VALUES (?, ?, ?, ?, ?)";
const char* const kInsertChunk = "INSERT INTO chunks (path_id, offset, length, crc) VALUES (?, ?, ?, ?)";

const std::string kBannerRule(40, '=');


// SQLite's message and result code as the program shows a database error.
std::string db_error_text(sqlite3* db, int code) {
  const char* message = sqlite::connection_message(db);
  if (message == nullptr || *message == '\0') return sqlite::with_code("an SQLite error", code);
  return sqlite::with_code(message, code);
}

Error db_failure(sqlite3* db, int code, std::string_view prefix = {}) {
  return fail(fmt::format("{}{}", prefix, db_error_text(db, code)));
}

using Statement = GameDb::Statement;

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  auto prepared = sqlite::prepare(db, sql);
  if (prepared.code != SQLITE_OK) return db_failure(db, prepared.code);
  return std::move(prepared.statement);
}

// A kept statement of the connection, ready to bind. It is reset and its
// bindings cleared when the use ends, however it ends, so that it holds no
// read lock and points at no caller's text afterwards.
class KeptStatement {
 public:
  explicit KeptStatement(sqlite3_stmt* statement) : statement_(statement) {}
  KeptStatement(KeptStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;
  KeptStatement& operator=(KeptStatement&&) = delete;
  ~KeptStatement() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

Result<KeptStatement> use_kept(GameDb& db, const char* sql) {
  Statement& kept = db.kept_statement(sql);
  if (!kept) {
    auto prepared = prepare(db.handle(), sql);
    if (!prepared) return std::move(prepared).take_error();
    kept = std::move(*prepared);
  }
  return KeptStatement(kept.get());
}

// Runs SQL text that returns no rows the caller needs.
Result<void> execute(sqlite3* db, const std::string& sql) {
  int code = sqlite::execute(db, sql.c_str());
  if (code != SQLITE_OK) return fail(db_error_text(db, code));
  return success();
}

// Steps to the next row: true for a row, false at the end.
Result<bool> next_row(sqlite3* db, sqlite3_stmt* statement) {
  int code = sqlite::step(statement);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return db_failure(db, code);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

Error wrong_column_type(sqlite3_stmt* statement, int column, const char* expected) {
  return fail(fmt::format("column {} ({}) holds {}, not {}", column, sqlite3_column_name(statement, column),
                          type_name(sqlite3_column_type(statement, column)), expected));
}

Result<std::int64_t> column_integer(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) {
    return wrong_column_type(statement, column, "an integer");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

Result<std::string> column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return wrong_column_type(statement, column, "text");
  return std::string(sqlite::column_text(statement, column));
}

// An open write transaction that rolls back unless committed, so a failed
// write leaves the database as it was.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {}
  ~WriteTransaction() {
    if (open_ && sqlite3_get_autocommit(db_) == 0) (void)execute(db_, kRollback);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  Result<void> begin() {
    if (auto begun = execute(db_, kBeginTransaction); !begun) return begun;
    open_ = true;
    return success();
  }
  Result<void> commit() {
    if (auto committed = execute(db_, kCommit); !committed) return committed;
    open_ = false;
    return success();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

Result<bool> files_table_exists(sqlite3* db) {
  auto statement = prepare(db, kHasFilesTable);
  if (!statement) return std::move(statement).take_error();
  return next_row(db, statement->get());
}

Result<std::int64_t> schema_tables_present(sqlite3* db) {
  auto statement = prepare(db, kCountSchemaTables);
  if (!statement) return std::move(statement).take_error();
  auto row = next_row(db, statement->get());
  if (!row) return std::move(row).take_error();
  return column_integer(statement->get(), 0);
}

// The schema batch with every table made "IF NOT EXISTS", to add only the
// missing ones. SQLite stores a definition without those words, so the
// stored layout is the batch's either way.
std::string batch_for_missing_tables() {
  const std::string plain = "CREATE TABLE ";
  const std::string guarded = "CREATE TABLE IF NOT EXISTS ";
  std::string batch = kSchemaBatch;
  for (std::size_t at = 0; (at = batch.find(plain, at)) != std::string::npos; at += guarded.size()) {
    if (batch.compare(at, guarded.size(), guarded) != 0) batch.replace(at, plain.size(), guarded);
  }
  return batch;
}

// The tables are created in one transaction, so a process that ends while
// it runs (killed, or the power lost) leaves all of them or none. A game.db
// that exists without them (an empty file left by such an end, or some of
// them left by a launcher that created them one by one) gets the missing
// ones here, instead of failing every later run with "no such table".
Result<void> create_missing_tables(sqlite3* db, bool existed) {
  auto present = schema_tables_present(db);
  if (!present) return std::move(present).take_error();
  if (*present == kSchemaTableCount) return success();
  if (existed) console::out_flushed("Database is missing its tables, creating them");
  WriteTransaction transaction(db);
  if (auto begun = transaction.begin(); !begun) return begun;
  auto created = execute(db, *present == 0 ? std::string(kSchemaBatch) : batch_for_missing_tables());
  if (!created) return created;
  return transaction.commit();
}

// Best effort: a database that cannot take the index (a missing table, a
// busy writer) works as before, only slower.
void ensure_path_index(sqlite3* db) {
  auto has_files = files_table_exists(db);
  if (has_files.ok() && *has_files) (void)execute(db, kPathIndex);
}

// `path` with its folder's part resolved to the folder's real path; a folder
// that cannot be resolved (it is missing) is left for the open to report.
std::filesystem::path path_without_links_to_folder(const std::filesystem::path& path) {
  std::error_code error;
  auto folder = std::filesystem::canonical(path.has_parent_path() ? path.parent_path() : ".", error);
  if (error) return path;
  return folder / path.filename();
}

std::string link_not_followed_text(const std::filesystem::path& path) {
  return fmt::format("{} is a symbolic link, which is not followed (code {})", display_path(path.native()),
                     SQLITE_CANTOPEN_SYMLINK);
}

// The suffix of the first of game.db's companion files whose name is a
// symbolic link. SQLite refuses to follow those too, but says only that it
// cannot open the database file, on every run, without naming the link.
std::optional<std::string> companion_link_suffix(const std::filesystem::path& db_path) {
  for (const char* suffix : kGameDbCompanionSuffixes) {
    std::filesystem::path companion = db_path;
    companion += suffix;
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(companion, error))) return suffix;
  }
  return std::nullopt;
}

// A path read back from game.db names files to delete and to read reused
// chunks from: one that a manifest could not hold (a tampered row, "../x")
// is skipped with a line, never used.
bool is_usable_recorded_path(const std::string& path) {
  if (is_safe_manifest_path(path)) return true;
  console::out_flushed(fmt::format("Skipping a game database row with an unsafe path: {}", quote_text(path)));
  return false;
}

std::int64_t unix_seconds_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

std::size_t ChunkKeyHash::operator()(const ChunkKey& key) const noexcept {
  std::size_t crc_hash = std::hash<std::string>{}(key.crc);
  return crc_hash ^ (std::hash<std::int64_t>{}(key.length) + 0x9e3779b97f4a7c15ull + (crc_hash << 6) + (crc_hash >> 2));
}

Result<GameDb> open_game_db(const std::filesystem::path& path) {
  console::out_flushed(kBannerRule);
  console::out_flushed(fmt::format("Opening game database at: {}", display_path(path.native())));
  console::out_flushed(kBannerRule);

  std::error_code exists_error;
  bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, exists_error));
  if (exists_error && exists_error != std::errc::no_such_file_or_directory) {
    return fail(os_error_text(exists_error.value()));
  }

  // A link in game.db's place is never followed (every write would go where
  // it points). SQLite refuses a path that passes through any link when
  // asked not to follow, so the folder's own path is resolved first: links on
  // the way to the edition directory are the user's and stay allowed.
  const std::filesystem::path real_path = path_without_links_to_folder(path);
  if (auto suffix = companion_link_suffix(real_path)) {
    return fail(link_not_followed_text(std::filesystem::path(path) += *suffix));
  }
  auto [handle, code] = sqlite::open(real_path, SQLITE_OPEN_NOFOLLOW);
  if (code != SQLITE_OK && sqlite3_extended_errcode(handle.get()) == SQLITE_CANTOPEN_SYMLINK) {
    return fail(link_not_followed_text(path));
  }
  if (code != SQLITE_OK) return db_failure(handle.get(), code);
  sqlite3_extended_result_codes(handle.get(), 1);

  if (!existed) console::out_flushed("Database does not exist, creating schema");
  if (auto created = create_missing_tables(handle.get(), existed); !created) return std::move(created).take_error();
  if (auto wal = execute(handle.get(), kPragmaWal); !wal) return std::move(wal).take_error();
  if (auto deferred = execute(handle.get(), kDeferredCommits); !deferred) return std::move(deferred).take_error();
  ensure_path_index(handle.get());
  return GameDb(std::move(handle));
}

Result<void> with_durable_commit(GameDb& db, const std::function<Result<void>()>& write) {
  if (auto durable = execute(db.handle(), kDurableCommits); !durable) return durable;
  auto written = [&]() -> Result<void> {
    WriteTransaction transaction(db.handle());
    if (auto begun = transaction.begin(); !begun) return begun;
    if (auto done = write(); !done) return done;
    return transaction.commit();
  }();
  auto deferred = execute(db.handle(), kDeferredCommits);
  if (!written) return written;
  return deferred;
}

Result<void> sync_all_commits(GameDb& db) {
  int code = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (code != SQLITE_OK) return db_failure(db.handle(), code);
  return success();
}

Result<std::vector<std::string>> find_obsolete_files(GameDb& db, const std::vector<FileSpec>& manifest) {
  console::out_flushed("Finding obsolete files");
  std::unordered_set<std::string_view> listed;
  listed.reserve(manifest.size());
  for (const FileSpec& file : manifest) listed.insert(file.path);

  auto statement = prepare(db.handle(), kSelectPaths);
  if (!statement) return std::move(statement).take_error();
  std::vector<std::string> obsolete;
  for (;;) {
    auto row = next_row(db.handle(), statement->get());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto path = column_text(statement->get(), 0);
    if (!path) return std::move(path).take_error();
    if (!listed.contains(*path) && is_usable_recorded_path(*path)) obsolete.push_back(std::move(*path));
  }
  return obsolete;
}

ReadSnapshot::ReadSnapshot(GameDb& db) : db_(db) {
  open_ = sqlite::execute(db_.handle(), "BEGIN") == SQLITE_OK;
}

ReadSnapshot::~ReadSnapshot() {
  if (!open_) return;
  // A read-only transaction has nothing to lose: if its end fails, drop it.
  if (sqlite::execute(db_.handle(), "COMMIT") != SQLITE_OK) {
    sqlite::execute(db_.handle(), "ROLLBACK");
  }
}

Result<std::int64_t> lookup_path_id(GameDb& db, const std::string& path) {
  auto statement = use_kept(db, kSelectPathIdByPath);
  if (!statement) return std::move(statement).take_error();
  int code = sqlite::bind_text(statement->get(), 1, path, sqlite::TextBinding::kBorrowed);
  if (code != SQLITE_OK) return db_failure(db.handle(), code);
  std::int64_t largest = 0;
  for (;;) {
    auto row = next_row(db.handle(), statement->get());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto path_id = column_integer(statement->get(), 0);
    if (!path_id) return path_id;
    largest = std::max(largest, *path_id);
  }
  return largest;
}

Result<void> purge_file_records(GameDb& db, const std::string& path) {
  auto path_id = lookup_path_id(db, path);
  if (!path_id) return std::move(path_id).take_error();
  if (*path_id == 0) return success();
  auto chunks = execute(db.handle(), fmt::format("{}{}{}", kPurgeChunksHead, *path_id, kPurgeTail));
  if (!chunks) return chunks;
  return execute(db.handle(), fmt::format("{}{}{}", kPurgeFilesHead, *path_id, kPurgeTail));
}

Result<std::vector<FileRecord>> list_file_records(GameDb& db) {
  auto statement = prepare(db.handle(), kSelectAllFiles);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* rows = statement->get();
  std::vector<FileRecord> records;
  for (;;) {
    auto row = next_row(db.handle(), rows);
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto path_id = column_integer(rows, 0);
    auto path = column_text(rows, 1);
    auto size = column_integer(rows, 2);
    auto file_hash = column_text(rows, 4);
    if (!path_id) return std::move(path_id).take_error();
    if (!path) return std::move(path).take_error();
    if (!size) return std::move(size).take_error();
    if (!file_hash) return std::move(file_hash).take_error();
    if (!is_usable_recorded_path(*path)) continue;
    records.push_back(FileRecord{*path_id, std::move(*path), *size, std::move(*file_hash)});
  }
  return records;
}

Result<std::vector<ChunkRecord>> list_file_chunks(GameDb& db, std::int64_t path_id) {
  auto statement = use_kept(db, kSelectChunksOfFile);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* rows = statement->get();
  int code = sqlite3_bind_int64(rows, 1, path_id);
  if (code != SQLITE_OK) return db_failure(db.handle(), code);
  std::vector<ChunkRecord> chunks;
  for (;;) {
    auto row = next_row(db.handle(), rows);
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto length = column_integer(rows, 2);
    auto crc = column_text(rows, 3);
    if (!length) return std::move(length).take_error();
    if (!crc) return std::move(crc).take_error();
    chunks.push_back(ChunkRecord{*length, std::move(*crc)});
  }
  return chunks;
}

static Result<std::unordered_map<std::int64_t, SharedText>> load_path_map(GameDb& db) {
  auto statement = prepare(db.handle(), kSelectPathMap);
  if (!statement) return std::move(statement).take_error();
  std::unordered_map<std::int64_t, SharedText> paths;
  for (;;) {
    auto row = next_row(db.handle(), statement->get());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto path_id = column_integer(statement->get(), 0);
    auto path = column_text(statement->get(), 1);
    if (!path_id) return std::move(path_id).take_error();
    if (!path) return std::move(path).take_error();
    if (!is_usable_recorded_path(*path)) continue;  // its chunks then have no file to come from
    paths[*path_id] = std::move(*path);
  }
  return paths;
}

Result<ChunkIndex> load_chunk_index(GameDb& db) {
  console::out_flushed("Loading chunk index into memory...");
  auto start = std::chrono::steady_clock::now();
  auto paths = load_path_map(db);
  if (!paths) return std::move(paths).take_error();

  auto statement = prepare(db.handle(), kSelectAllChunks);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* rows = statement->get();
  ChunkIndex index;
  for (;;) {
    auto row = next_row(db.handle(), rows);
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto path_id = column_integer(rows, 0);
    auto offset = column_integer(rows, 1);
    auto length = column_integer(rows, 2);
    auto crc = column_text(rows, 3);
    if (!path_id) return std::move(path_id).take_error();
    if (!offset) return std::move(offset).take_error();
    if (!length) return std::move(length).take_error();
    if (!crc) return std::move(crc).take_error();
    auto path = paths->find(*path_id);
    if (path == paths->end()) continue;  // a chunk row without its files row
    index.insert_or_assign(ChunkKey{std::move(*crc), *length}, ChunkLocation{*path_id, *offset, path->second});
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console::out_flushed(fmt::format("Loaded {} chunks into memory in {:.2f}s", index.size(), seconds));
  return index;
}

std::optional<std::span<const std::string_view>> RecordedCrcLists::find(std::string_view path) const {
  auto found = lists_.find(path);
  if (found == lists_.end()) return std::nullopt;
  return std::span<const std::string_view>(crcs_).subspan(found->second.first, found->second.count);
}

namespace {

// Where one path_id's crcs lie in the text, before the text stops growing.
struct CrcPlace {
  std::size_t start = 0;
  std::size_t size = 0;
};

// One path_id's chunk rows: a run of consecutive places.
struct CrcRun {
  std::int64_t path_id = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Steps through the rows of `sql`, each an integer id and a text, handing
// them to `use`; the text lives until the next row.
template <class Use>
Result<void> for_each_id_and_text(GameDb& db, const char* sql, Use&& use) {
  auto statement = prepare(db.handle(), sql);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* rows = statement->get();
  for (;;) {
    auto row = next_row(db.handle(), rows);
    if (!row) return std::move(row).take_error();
    if (!*row) return success();
    auto id = column_integer(rows, 0);
    if (!id) return std::move(id).take_error();
    if (sqlite3_column_type(rows, 1) != SQLITE_TEXT) return wrong_column_type(rows, 1, "text");
    use(*id, sqlite::column_text(rows, 1));
  }
}

// Appends every chunk row's crc to `text`, in (path_id, offset) order, and
// notes each path_id's run of places, in path_id order.
Result<void> read_crc_rows(GameDb& db, std::vector<char>& text, std::vector<CrcPlace>& places,
                           std::vector<CrcRun>& runs) {
  return for_each_id_and_text(db, kSelectCrcsInOrder, [&](std::int64_t path_id, std::string_view crc) {
    if (runs.empty() || runs.back().path_id != path_id) runs.push_back({path_id, places.size(), 0});
    runs.back().count += 1;
    places.push_back({text.size(), crc.size()});
    text.insert(text.end(), crc.begin(), crc.end());
  });
}

// The run of `path_id` in `runs` (sorted by path_id); an empty one when it
// has no chunk rows.
RecordedCrcLists::Range range_of(const std::vector<CrcRun>& runs, std::int64_t path_id) {
  auto found = std::lower_bound(runs.begin(), runs.end(), path_id,
                                [](const CrcRun& run, std::int64_t id) { return run.path_id < id; });
  if (found == runs.end() || found->path_id != path_id) return {path_id, 0, 0};
  return {path_id, found->first, found->count};
}

}  // namespace

Result<RecordedCrcLists> load_recorded_crc_lists(GameDb& db) {
  RecordedCrcLists lists;
  std::vector<CrcPlace> places;
  std::vector<CrcRun> runs;
  if (auto read = read_crc_rows(db, lists.crcs_text_, places, runs); !read) return std::move(read).take_error();
  lists.crcs_.reserve(places.size());
  for (const CrcPlace& place : places) lists.crcs_.emplace_back(lists.crcs_text_.data() + place.start, place.size);

  std::vector<std::pair<CrcPlace, RecordedCrcLists::Range>> files;
  auto read = for_each_id_and_text(db, kSelectPathMap, [&](std::int64_t path_id, std::string_view path) {
    files.push_back({CrcPlace{lists.paths_text_.size(), path.size()}, range_of(runs, path_id)});
    lists.paths_text_.insert(lists.paths_text_.end(), path.begin(), path.end());
  });
  if (!read) return std::move(read).take_error();
  lists.lists_.reserve(files.size());
  for (const auto& [place, range] : files) {
    std::string_view path(lists.paths_text_.data() + place.start, place.size);
    auto [entry, added] = lists.lists_.try_emplace(path, range);
    if (!added && entry->second.path_id < range.path_id) entry->second = range;
  }
  return lists;
}

namespace {

Error with_prefix(std::string_view prefix, Error error) { return fail(fmt::format("{}{}", prefix, error.text)); }

Result<void> upsert_file_row(GameDb& connection, std::int64_t old_path_id, const FileSpec& file,
                             std::uint64_t size) {
  sqlite3* db = connection.handle();
  auto statement = use_kept(connection, kUpsertFile);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* insert = statement->get();
  int code = old_path_id == 0 ? sqlite3_bind_null(insert, 1) : sqlite3_bind_int64(insert, 1, old_path_id);
  if (code == SQLITE_OK) code = sqlite::bind_text(insert, 2, file.path, sqlite::TextBinding::kBorrowed);
  if (code == SQLITE_OK) code = sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(size));
  if (code == SQLITE_OK) code = sqlite3_bind_int64(insert, 4, unix_seconds_now());
  if (code == SQLITE_OK) code = sqlite::bind_text(insert, 5, file.file_hash, sqlite::TextBinding::kBorrowed);
  if (code != SQLITE_OK) return db_failure(db, code);
  code = sqlite::step(insert);
  if (code != SQLITE_DONE) return db_failure(db, code);
  return success();
}

Result<void> insert_chunk_rows(GameDb& connection, std::int64_t path_id, const std::vector<ChunkSpec>& chunks) {
  sqlite3* db = connection.handle();
  auto statement = use_kept(connection, kInsertChunk);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* insert = statement->get();
  for (const ChunkSpec& chunk : chunks) {
    sqlite3_reset(insert);
    int code = sqlite3_bind_int64(insert, 1, path_id);
    if (code == SQLITE_OK) code = sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(chunk.offset));
    if (code == SQLITE_OK) code = sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(chunk.length));
    if (code == SQLITE_OK) code = sqlite::bind_text(insert, 4, chunk.crc, sqlite::TextBinding::kBorrowed);
    if (code == SQLITE_OK) code = sqlite::step(insert);
    if (code != SQLITE_DONE) return db_failure(db, code);
  }
  return success();
}

// The steps of recording one file, in the order they must happen, inside an
// open transaction.
Result<void> write_file_record(GameDb& db, const FileSpec& file, std::uint64_t size) {
  auto old_path_id = lookup_path_id(db, file.path);
  if (!old_path_id) return with_prefix("Failed to look up file record: ", std::move(old_path_id).take_error());
  if (*old_path_id != 0) {
    auto deleted = execute(db.handle(), fmt::format("{}{}{}", kPurgeChunksHead, *old_path_id, kReplaceChunksTail));
    if (!deleted) return with_prefix("Failed to delete chunk records: ", std::move(deleted).take_error());
  }
  if (auto upserted = upsert_file_row(db, *old_path_id, file, size); !upserted) {
    return with_prefix("Failed to update file record: ", std::move(upserted).take_error());
  }
  auto path_id = lookup_path_id(db, file.path);
  if (!path_id) return with_prefix("Failed to look up file record: ", std::move(path_id).take_error());
  if (auto inserted = insert_chunk_rows(db, *path_id, file.chunks); !inserted) {
    return with_prefix("Failed to insert chunk record: ", std::move(inserted).take_error());
  }
  return success();
}

// Each failure returns through the transaction guard, which rolls back.
Result<void> record_in_one_transaction(GameDb& db, std::span<const AssembledFile> files) {
  WriteTransaction transaction(db.handle());
  if (auto begun = transaction.begin(); !begun) {
    return with_prefix("Failed to begin transaction: ", std::move(begun).take_error());
  }
  for (const AssembledFile& file : files) {
    if (auto written = write_file_record(db, *file.spec, file.size); !written) return written;
  }
  if (auto committed = transaction.commit(); !committed) {
    return with_prefix("Failed to commit transaction: ", std::move(committed).take_error());
  }
  return success();
}

}  // namespace

Result<void> record_assembled_file(GameDb& db, const FileSpec& file, std::uint64_t size) {
  const AssembledFile one{&file, size};
  return record_in_one_transaction(db, {&one, 1});
}

Result<void> record_assembled_files(GameDb& db, std::span<const AssembledFile> files) {
  if (files.empty()) return success();
  return record_in_one_transaction(db, files);
}

}  // namespace qvl
