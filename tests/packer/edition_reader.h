// A deliberately small reader of packed editions, written apart from the packer
// so the tests check its output against the manifest format rather than
// against its own code: reads manifest.json, cuts chunk ranges out of the
// bundles, decompresses every zstd frame in them and rebuilds each file.
// Test thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::packer_test {

struct ReadFile {
  std::string path;
  std::string file_hash;  // as the manifest gives it ("" when absent)
  std::string bytes;
};

// Rebuilds every file listed in <out_dir>/manifest.json from <out_dir>/chunks.
// Fails on the first chunk that cannot be rebuilt exactly.
Result<std::vector<ReadFile>> read_edition(const std::filesystem::path& out_dir);

// Number of zstd frames that lie end to end in a compressed range.
Result<std::size_t> count_frames(const std::string& compressed);

std::string xxh3_128_text(const std::string& bytes);
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace qvl::packer_test
