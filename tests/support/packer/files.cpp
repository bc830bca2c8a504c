/*
 * Lists, prepares and writes files for the packer, using error codes so that file-system failures
 * come back as results. Each function stops at its first failure, and write_file may leave new
 * folders or a partial file behind.
 */
#include "support/packer/files.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace qvl::packer {

namespace fs = std::filesystem;

Result<std::vector<std::string>> list_relative_files(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return fail(fmt::format("{} is not a directory", root.string()));
  std::vector<std::string> paths;
  fs::recursive_directory_iterator walk(root, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (walk->is_regular_file(error)) paths.push_back(fs::relative(walk->path(), root).generic_string());
  }
  if (error) return fail(fmt::format("Failed to list {}: {}", root.string(), error.message()));
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<void> require_empty_dir(const fs::path& dir) {
  std::error_code error;
  // Existence is tested first because is_empty returns false on an error, which would make an
  // absent folder look occupied.
  if (fs::exists(dir, error) && !fs::is_empty(dir, error))
    return fail(fmt::format("{} is not empty", dir.string()));
  fs::create_directories(dir, error);
  if (error) return fail(fmt::format("Failed to create {}: {}", dir.string(), error.message()));
  return success();
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return fail(fmt::format("Failed to create {}: {}", path.parent_path().string(), error.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows only in the check after it.
  out.close();
  if (!out) return fail(fmt::format("Failed to write {}", path.string()));
  return success();
}

}  // namespace qvl::packer
