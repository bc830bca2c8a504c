/*
 * Wraps SQLite's C calls so that smart pointers own connections and statements, while result codes
 * go back to the caller unjudged. A caller opens a connection, prepares a statement on it, binds,
 * steps and then reads columns, and words a failing code with the message helpers at the end.
 */
#include "sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace qvl::sqlite {

// The v2 close accepts a connection whose statements are not all finalized and frees it after the
// last one, so the two owners may go in either order.
void ConnectionCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Opened open(const std::filesystem::path& path, int extra_flags) {
  sqlite3* raw = nullptr;
  Opened opened;
  opened.code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extra_flags, nullptr);
  opened.connection.reset(raw);
  if (opened.code == SQLITE_OK) sqlite3_busy_timeout(raw, kBusyWaitMilliseconds);
  return opened;
}

Prepared prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  Prepared prepared;
  prepared.code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  prepared.statement.reset(raw);
  return prepared;
}

int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int bind_text(sqlite3_stmt* statement, int index, std::string_view text, TextBinding binding) {
  auto destructor = binding == TextBinding::kCopied ? SQLITE_TRANSIENT : SQLITE_STATIC;
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), destructor);
}

int step(sqlite3_stmt* statement) { return sqlite3_step(statement); }

std::string_view column_text(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (bytes == nullptr) return {};
  // Asked after sqlite3_column_text, because that call may convert the value and so change its
  // byte count.
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

const char* connection_message(sqlite3* db) { return db == nullptr ? nullptr : sqlite3_errmsg(db); }

const char* code_message(int code) { return sqlite3_errstr(code); }

std::string with_code(std::string_view message, int code) { return fmt::format("{} (code {})", message, code); }

}  // namespace qvl::sqlite
