// The edition packer: turns a directory tree into what the patcher downloads,
// a manifest ("manifest.json") and zstd content bundles ("chunks/<id>.bin").
// Output is a pure function of the tree's bytes and the options, so two packs
// of the same tree are byte-identical. Any thread; one pack per output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::packer {

inline constexpr const char* kManifestFileName = "manifest.json";
inline constexpr const char* kBundlesDirName = "chunks";
inline constexpr const char* kBundleSuffix = ".bin";

// Deliberate damage for fault tests. Each flag hits one place: the first
// chunk of the target file (the target-th file that has chunks, in manifest
// order), or that chunk's bundle. Several flags may be combined.
struct PackFaults {
  bool length_off_by_one = false;    // its declared `length` is one above the real size
  bool corrupt_frame = false;        // its first zstd frame's magic number is overwritten
  bool truncate_bundle = false;      // its bundle ends one byte before the chunk's range does
  bool missing_bundle = false;       // its bundle file is not written at all
  bool wrong_file_hash = false;      // the file's `file_hash` has its last digit changed
  bool uppercase_file_hash = false;  // the file's `file_hash` is written in capitals
  std::size_t target_file = 0;

  bool any() const {
    return length_off_by_one || corrupt_frame || truncate_bundle || missing_bundle ||
           wrong_file_hash || uppercase_file_hash;
  }
};

struct PackOptions {
  std::uint64_t chunk_size = 1u << 20;    // the last chunk of a file may be shorter
  std::uint64_t bundle_size = 16u << 20;  // a bundle closes before it would pass this
  int level = 3;                          // zstd compression level
  bool dedupe = true;                     // a repeated (crc, length) points at the first copy
  std::uint32_t frames_per_chunk = 1;     // >1 splits a chunk into that many zstd frames
  bool with_file_hash = true;             // false leaves `file_hash` out of every entry
  PackFaults faults;
};

struct PackReport {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;         // chunk entries in the manifest
  std::uint64_t stored_chunks = 0;  // chunks whose bytes lie in a bundle (after dedupe)
  std::uint64_t bundles = 0;
  std::uint64_t raw_bytes = 0;      // sum of the files' sizes
  std::uint64_t bundle_bytes = 0;   // sum of the bundles' sizes (before any damage)
  std::vector<std::string> bundle_ids;  // in the order they were written
};

// Packs every regular file under source_dir (recursively, in byte order of the
// relative "/"-separated paths) into out_dir, which must be absent or empty.
Result<PackReport> pack_directory(const std::filesystem::path& source_dir,
                                  const std::filesystem::path& out_dir,
                                  const PackOptions& options);

}  // namespace qvl::packer
