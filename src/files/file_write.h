// Whole-file writes that never leave a truncated file under the final name:
// the bytes go to a temporary path first and are renamed into place once
// complete. Callable from any thread; paths must not be shared between
// concurrent callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace qvl {

// Writes `bytes` to `temp_path` (created or truncated), then renames it to
// `final_path`. On failure the temporary file is removed and the error is the
// system's text; `final_path` is untouched.
Result<void> write_file_via_temp(const std::filesystem::path& final_path,
                                 const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes);

}  // namespace qvl
