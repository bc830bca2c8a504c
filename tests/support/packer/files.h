// File-system steps shared by the packer and the tree tools. Errors come back
// as texts naming the path. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl::packer {

// Every regular file under root, as relative "/"-separated paths in byte order.
Result<std::vector<std::string>> list_relative_files(const std::filesystem::path& root);

// Creates dir when absent; fails when it exists and holds anything.
Result<void> require_empty_dir(const std::filesystem::path& dir);

// Creates or truncates path (its parent folders too) and writes bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qvl::packer
