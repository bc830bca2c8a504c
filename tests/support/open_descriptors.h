// How many descriptors of this process are open on a file: one per SQLite
// connection to it, so a test can wait until a connection has been opened.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace qvl::test {

inline std::size_t descriptors_open_on(const std::filesystem::path& file) {
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(file);
  std::size_t count = 0;
  std::error_code unlisted;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", unlisted)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == wanted) ++count;
  }
  return count;
}

}  // namespace qvl::test
