#include "patcher/assembly_records.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>

namespace qvl {

namespace {

constexpr const char* kDeleteChunksOfPath = "DELETE FROM chunks WHERE path_id = ?";

std::string database_error(sqlite3* handle, int code) {
  const char* message = handle ? sqlite3_errmsg(handle) : nullptr;
  if (!message) return fmt::format("an SQLite error (code {})", code);
  return fmt::format("{} (code {})", message, code);
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

Result<void> delete_chunk_rows(GameDb& db, std::int64_t path_id) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db.handle(), kDeleteChunksOfPath, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
  if (code != SQLITE_OK) return fail(database_error(db.handle(), code));
  sqlite3_bind_int64(statement.get(), 1, path_id);
  code = sqlite3_step(statement.get());
  if (code != SQLITE_DONE) return fail(database_error(db.handle(), code));
  return success();
}

}  // namespace

Result<void> forget_recorded_content(GameDb& db, const FileSpec& file) {
  auto cleared = [&]() -> Result<void> {
    if (file.chunks.empty()) return purge_file_records(db, file.path);
    auto path_id = lookup_path_id(db, file.path);
    if (!path_id) return std::move(path_id).take_error();
    if (*path_id == 0) return success();
    return delete_chunk_rows(db, *path_id);
  }();
  if (!cleared) return fail(fmt::format("Failed to clear old records of {}: {}", file.path, cleared.error()));
  return success();
}

}  // namespace qvl
