// Measures game.db at the scale of a real game: planning-style look-ups
// (lookup_path_id once per manifest file) with and without the files(path)
// index, the chunk index load, and per-file record transactions.
//
//   game_db_bench [--files N] [--chunks-per-file K]
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "database/game_db.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both populate and lookup_seconds_each build paths here, so a looked-up path matches a stored one
// byte for byte. File 100 becomes data/d3/file_100.pak, as 100 % 97 is 3.
std::string path_of(int file) { return fmt::format("data/d{}/file_{}.pak", file % 97, file); }

// Ends the whole process on an SQL error, so callers go on without checking a result.
void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", message ? message : "sqlite error");
    std::exit(1);
  }
}

// Fills the tables in one transaction; the patcher itself writes one
// transaction per file, which is measured separately.
void populate(qvl::GameDb& db, int files, int chunks_per_file) {
  // Without an open transaction SQLite would commit each insert by itself, and filling the tables
  // would take far longer.
  run(db.handle(), "BEGIN");
  sqlite3_stmt* file_insert = nullptr;
  sqlite3_stmt* chunk_insert = nullptr;
  // No column names are given, so the values must follow the column order of the tables that
  // open_game_db provides.
  sqlite3_prepare_v2(db.handle(), "INSERT INTO files VALUES (?, ?, ?, 0, '')", -1, &file_insert, nullptr);
  sqlite3_prepare_v2(db.handle(), "INSERT INTO chunks VALUES (?, ?, 65536, ?)", -1, &chunk_insert, nullptr);
  // Ids start at 1 and equal the file number, which lookup_seconds_each relies on to check its
  // answers.
  for (int f = 1; f <= files; ++f) {
    std::string path = path_of(f);
    sqlite3_bind_int64(file_insert, 1, f);
    // SQLITE_TRANSIENT makes SQLite take its own copy: the binding outlives the string, which dies
    // at the end of this pass.
    sqlite3_bind_text(file_insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(file_insert, 3, 65536LL * chunks_per_file);
    sqlite3_step(file_insert);
    sqlite3_reset(file_insert);
    for (int c = 0; c < chunks_per_file; ++c) {
      // Differs for every chunk as long as a file has at most 1000003 of them. File 2, chunk 3
      // gives 2000009, written as 00000000001e8489.
      std::string crc = fmt::format("{:016x}", static_cast<std::uint64_t>(f) * 1000003ULL + c);
      sqlite3_bind_int64(chunk_insert, 1, f);
      sqlite3_bind_int64(chunk_insert, 2, 65536LL * c);
      sqlite3_bind_text(chunk_insert, 3, crc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(chunk_insert);
      sqlite3_reset(chunk_insert);
    }
  }
  sqlite3_finalize(file_insert);
  sqlite3_finalize(chunk_insert);
  run(db.handle(), "COMMIT");
}

// Seconds per look-up over `samples` paths spread across the table.
double lookup_seconds_each(qvl::GameDb& db, int files, int samples) {
  auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    // With 10,000 files and 200 samples the step is 50: files 1, 51, 101 up to 9951. The product
    // is taken in long long because 100,000 files times as many samples overflows an int.
    int file = 1 + static_cast<int>((static_cast<long long>(i) * files) / samples);
    auto path_id = qvl::lookup_path_id(db, path_of(file));
    if (!path_id || *path_id != file) {
      std::fprintf(stderr, "look-up of %s failed\n", path_of(file).c_str());
      std::exit(1);
    }
  }
  // The time includes formatting each path, in the indexed and the unindexed run alike.
  return seconds_since(start) / samples;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000;
  int chunks_per_file = 10;
  // Arguments are read as name and value pairs; an unknown name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--chunks-per-file") == 0) chunks_per_file = std::atoi(argv[i + 1]);
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("qvl_game_db_bench_{}", getpid());
  fs::create_directories(dir);

  std::printf("%-10s %22s %22s\n", "files", "look-up with index", "look-up without index");
  for (int size : {files / 10, files / 2, files}) {
    fs::path path = dir / fmt::format("game_{}.db", size);
    auto db = qvl::open_game_db(path);
    if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
    populate(*db, size, chunks_per_file);
    double indexed = lookup_seconds_each(*db, size, size);
    // Must come after the indexed run, and the name must match the index in the database, or run
    // ends the program.
    run(db->handle(), "DROP INDEX files_path_index");
    // Only 200 samples, since an unindexed look-up slows as the table grows; the printed total
    // scales their average up to all files.
    double scanned = lookup_seconds_each(*db, size, 200);
    std::printf("%-10d %19.2f us %19.2f us   -> all %d look-ups: %.2f s vs %.1f s\n", size, indexed * 1e6,
                scanned * 1e6, size, indexed * size, scanned * size);
  }

  // Opens the last and largest database of the loop again, still holding its rows.
  auto db = qvl::open_game_db(dir / fmt::format("game_{}.db", files));  // re-creates the index
  if (!db) return 1;
  auto start = Clock::now();
  auto index = qvl::load_chunk_index(*db);
  if (!index) return std::fprintf(stderr, "%s\n", index.error().c_str()), 1;
  std::printf("load_chunk_index: %zu entries in %.2f s\n", index->size(), seconds_since(start));

  const int recorded = 500;
  start = Clock::now();
  for (int f = 0; f < recorded; ++f) {
    // The new/ prefix keeps these paths apart from the data/ rows, so every record adds a file
    // rather than replacing one.
    qvl::FileSpec file{fmt::format("new/file_{}.pak", f), "", {}};
    for (int c = 0; c < chunks_per_file; ++c) {
      file.chunks.push_back(qvl::ChunkSpec{65536ULL * c, 65536, fmt::format("n{}_{}", f, c), 0, 1, "b"});
    }
    auto done = qvl::record_assembled_file(*db, file, 65536ULL * chunks_per_file);
    if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
  }
  std::printf("record_assembled_file: %.2f ms per file of %d chunks (%d files into a table of %d)\n",
              seconds_since(start) * 1e3 / recorded, chunks_per_file, recorded, files);
  fs::remove_all(dir);
  return 0;
}
