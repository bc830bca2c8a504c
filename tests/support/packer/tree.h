// Deterministic test trees: generate_tree makes an edition's files from a seed,
// mutate_tree makes the next version of one (some chunks changed, some files
// added and removed). Same inputs and options give the same bytes on every
// run. Any thread; one call per destination folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl::packer {

struct FileClass {
  std::uint32_t count = 0;
  std::uint64_t min_size = 0;
  std::uint64_t max_size = 0;
};

struct TreeOptions {
  std::uint64_t seed = 1;
  FileClass large{1, 8u << 20, 24u << 20};
  FileClass medium{8, 256u << 10, 3u << 20};
  FileClass small{32, 1, 64u << 10};
  std::uint32_t empty_files = 1;
  double compressible_fraction = 0.5;  // share of files with text-like bytes; the rest are random
  std::uint32_t folders = 4;           // medium and small files are spread over this many folders each
};

// Named sizes for the benchmarks, so every run and every machine makes the
// same editions: "smoke" (about 100 MiB, for CI), "1g", "2g", "4g" (a few
// files of 256-320 MiB, medium ones of 1-16 MiB and thousands of 4-64 KiB,
// half of them compressible) and "many-small" (100,000 files of 4-8 KiB).
// Empty for an unknown name.
std::optional<TreeOptions> tree_preset(std::string_view name);
inline constexpr const char* kTreePresetNames = "smoke, 1g, 2g, 4g, many-small, many-small-smoke";

struct TreeReport {
  std::vector<std::string> paths;  // relative, "/"-separated, sorted
  std::uint64_t bytes = 0;
};

// Writes the tree into dir, which must be absent or empty.
Result<TreeReport> generate_tree(const std::filesystem::path& dir, const TreeOptions& options);

struct MutateOptions {
  std::uint64_t seed = 2;
  double changed_chunk_fraction = 0.1;  // of the kept files' chunks, rounded to a whole count
  std::uint64_t chunk_size = 1u << 20;  // must match the packer's, for the fraction to mean chunks
  std::uint32_t added_files = 2;
  std::uint32_t removed_files = 2;
  std::uint64_t added_min_size = 1;
  std::uint64_t added_max_size = 2u << 20;
};

struct ChangedChunk {
  std::string path;
  std::uint64_t index = 0;  // the chunk's position in its file
  bool operator==(const ChangedChunk&) const = default;
};

struct MutateReport {
  std::vector<ChangedChunk> changed_chunks;  // sorted by path, then index
  std::vector<std::string> added;             // sorted
  std::vector<std::string> removed;           // sorted
  std::uint64_t chunks_total = 0;             // chunks of the kept files, before the change
};

// Copies v1_dir to v2_dir (absent or empty), then changes, removes and adds
// files there. v1_dir is left as it was.
Result<MutateReport> mutate_tree(const std::filesystem::path& v1_dir, const std::filesystem::path& v2_dir,
                                 const MutateOptions& options);

}  // namespace qvl::packer
