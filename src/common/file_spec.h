// The records of one manifest file entry and its chunks, as the manifest
// reader builds them and the patcher and game.db use them, and the check every
// path of such a record passes, whether read from a manifest or back from
// game.db. Plain data and a pure function with no dependencies, so that
// game.db's library needs nothing of the manifest loader. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_text.h"

namespace qvl {

// One chunk of a file: where its bytes go in the file, its identity, and where
// its compressed data lies inside a content bundle.
struct ChunkSpec {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string crc;
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
  SharedText bundle_crc;  // shared: one bundle holds thousands of chunks
};

// One file of the edition, in document order; `file_hash` is "" when the
// manifest gives no hash.
struct FileSpec {
  std::string path;
  std::string file_hash;
  std::vector<ChunkSpec> chunks;
};

// The suffix of the patcher's temporary files: a file's own path followed by it.
inline constexpr const char* kTemporaryFileSuffix = ".qvl_tmp";

// True when `path` may name a file inside the edition directory: not empty,
// not absolute (leading "/", "\" or drive letter and ":"), no ":" anywhere,
// in normal form (no "." or ".." part, no empty part, so no trailing
// separator), not ending with ".qvl_tmp" and not one of the patcher's own
// files (a first part of exactly "game.db", "game.db-wal", "game.db-shm",
// "game.db-journal", ".qvl_patch_incomplete" or ".bundles"), with both "/"
// and "\" taken as separators.
bool is_safe_manifest_path(std::string_view path);

}  // namespace qvl
