// Whole-file writes that never leave a truncated file under the final name,
// not even after a power loss: the bytes go to a temporary name first, are
// forced to the disk, and only then renamed into place. Both names lie directly in one directory and are reached without
// following links: a link planted under either name is replaced, never
// written through. Callable from any thread; names must not be shared between
// concurrent callers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "platform/directory.h"

namespace qvl {

// Writes `bytes` to `temp_name` in `dir` (a new file, whatever was there)
// and syncs them, then renames it to `final_name`. On failure the temporary file is removed
// and the error is the system's text; `final_name` is untouched.
Result<void> write_file_via_temp(const platform::Directory& dir, std::string_view final_name,
                                 std::string_view temp_name, std::span<const std::uint8_t> bytes);

// The same in two halves, for a writer of many files that keeps the disk busy
// with one while it prepares the next: begin writes `bytes` to `temp_name`
// and starts them towards the disk; finish waits until they are on it and
// renames. A failure of either removes the temporary file.
Result<platform::PendingFile> begin_file_via_temp(const platform::Directory& dir, std::string_view temp_name,
                                                  std::span<const std::uint8_t> bytes);
Result<void> finish_file_via_temp(const platform::Directory& dir, platform::PendingFile& file,
                                  std::string_view final_name, std::string_view temp_name);

}  // namespace qvl
