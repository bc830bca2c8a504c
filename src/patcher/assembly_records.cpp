#include "patcher/assembly_records.h"

#include <fmt/format.h>

namespace qvl {

Result<void> forget_recorded_content(GameDb& db, const FileSpec& file) {
  auto cleared = [&]() -> Result<void> {
    auto path_id = lookup_path_id(db, file.path);
    if (!path_id) return std::move(path_id).take_error();
    if (*path_id == 0) return success();  // a new file: nothing to wait for
    return with_durable_commit(db, [&] { return purge_file_records(db, file.path); });
  }();
  if (!cleared) return fail(fmt::format("Failed to clear old records of {}: {}", file.path, cleared.error()));
  return success();
}

}  // namespace qvl
