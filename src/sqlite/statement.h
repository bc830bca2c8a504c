// What the launcher's two SQLite files (launcher.db and each edition's
// game.db) share: ownership of a connection and its statements, the open with
// the lock wait both use, and the statement steps that give back SQLite's
// result code. Each database words its own errors from the code and the
// connection's message. A connection and its statements belong to one thread
// at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qvl::sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Finalized when it goes, so a statement never outlives a failed step.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// How long a statement waits for a lock another connection holds before it
// fails with "database is locked": the launcher's own connections (the page's
// saves, sign-in, the patch job, an assembly worker) hold theirs for one short
// transaction, which a busy machine may stretch well past a second.
inline constexpr int kBusyWaitMilliseconds = 5000;

// SQLite's result code and what it left: a failed open usually still holds a
// connection, which carries the message, and must be closed all the same.
struct Opened {
  Connection connection;
  int code = 0;
};

// Opens `path` read-write, creating it when missing, with `extra_flags` added
// to the open flags; once open, every statement waits for locks as above.
Opened open(const std::filesystem::path& path, int extra_flags = 0);

struct Prepared {
  Statement statement;
  int code = 0;
};

Prepared prepare(sqlite3* db, std::string_view sql);

// Runs SQL text whose rows nobody reads; SQLite's result code.
int execute(sqlite3* db, const char* sql);

// Whether SQLite copies a bound text or points at the caller's bytes until
// the statement is reset or its bindings cleared.
enum class TextBinding { kCopied, kBorrowed };

int bind_text(sqlite3_stmt* statement, int index, std::string_view text, TextBinding binding);

// SQLITE_ROW, SQLITE_DONE or the failure's code.
int step(sqlite3_stmt* statement);

// The bytes of a text column in the current row, valid until the next step;
// empty for NULL.
std::string_view column_text(sqlite3_stmt* statement, int column);

// The connection's message for its latest failure; null without a connection
// (an open that could not even allocate one).
const char* connection_message(sqlite3* db);

// SQLite's general wording of a result code.
const char* code_message(int code);

// "<message> (code <code>)", as the launcher shows every database error.
std::string with_code(std::string_view message, int code);

}  // namespace qvl::sqlite
