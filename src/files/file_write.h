// Whole-file writes that never leave a truncated file under the final name,
// not even after a power loss: the bytes go to a temporary path first, are
// forced to the disk, and only then renamed into place. Callable from any
// thread; paths must not be shared between concurrent callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace qvl {

// Writes `bytes` to `temp_path` (created or truncated) and syncs them, then
// renames it to `final_path`. On failure the temporary file is removed and
// the error is the system's text; `final_path` is untouched.
Result<void> write_file_via_temp(const std::filesystem::path& final_path,
                                 const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes);

}  // namespace qvl
