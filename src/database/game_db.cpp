#include "database/game_db.h"

#include <sqlite3.h>

#include <functional>

namespace qvl {

void GameDb::Closer::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

std::size_t ChunkKeyHash::operator()(const ChunkKey& key) const noexcept {
  return std::hash<std::string>{}(key.crc) ^ (std::hash<std::int64_t>{}(key.length) * 0x9e3779b97f4a7c15ull);
}

static Error not_built() { return fail("game.db is not available in this build yet"); }

Result<GameDb> open_game_db(const std::filesystem::path&) { return not_built(); }
Result<std::vector<std::string>> find_obsolete_files(GameDb&, const std::vector<FileSpec>&) { return not_built(); }
Result<void> purge_file_records(GameDb&, const std::string&) { return not_built(); }
Result<std::int64_t> lookup_path_id(GameDb&, const std::string&) { return not_built(); }
Result<std::vector<FileRecord>> list_file_records(GameDb&) { return not_built(); }
Result<std::vector<ChunkRecord>> list_file_chunks(GameDb&, std::int64_t) { return not_built(); }
Result<ChunkIndex> load_chunk_index(GameDb&) { return not_built(); }
Result<void> record_assembled_file(GameDb&, const FileSpec&, std::uint64_t) { return not_built(); }

}  // namespace qvl
