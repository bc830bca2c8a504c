/*
 * Removes the game.db records of given paths through with_durable_commit. The calls that take a
 * FileSpec first look up which paths are on record and skip the commit when none is; the call that
 * takes plain paths purges them all without looking.
 */
#include "patcher/assembly_records.h"

#include <fmt/format.h>

#include <vector>

namespace qvl {

Result<void> forget_recorded_content(GameDb& db, const FileSpec& file) {
  const FileSpec* one = &file;
  return forget_recorded_contents(db, {&one, 1});
}

Result<void> forget_recorded_contents(GameDb& db, std::span<const FileSpec* const> files) {
  std::vector<const FileSpec*> on_record;
  {
    // One snapshot for the group's look-ups: a read lock of the log once,
    // not once per file.
    ReadSnapshot snapshot(db);
    for (const FileSpec* file : files) {
      auto path_id = lookup_path_id(db, file->path);
      if (!path_id) return fail(fmt::format("Failed to clear old records of {}: {}", file->path, path_id.error()));
      // A path id of 0 means the path is not on record.
      if (*path_id != 0) on_record.push_back(file);
    }
  }
  if (on_record.empty()) return success();  // new files: nothing to wait for
  // Tracks the file being purged so that a failure can name it; an error after the loop names the
  // last one.
  const FileSpec* clearing = on_record.front();
  auto cleared = with_durable_commit(db, [&]() -> Result<void> {
    for (const FileSpec* file : on_record) {
      clearing = file;
      if (auto purged = purge_file_records(db, file->path); !purged) return purged;
    }
    return success();
  });
  if (!cleared) return fail(fmt::format("Failed to clear old records of {}: {}", clearing->path, cleared.error()));
  return success();
}

// Errors come back as they are, without the path being added.
Result<void> forget_recorded_paths(GameDb& db, std::span<const std::string> paths) {
  return with_durable_commit(db, [&]() -> Result<void> {
    for (const std::string& path : paths) {
      if (auto purged = purge_file_records(db, path); !purged) return purged;
    }
    return success();
  });
}

}  // namespace qvl
