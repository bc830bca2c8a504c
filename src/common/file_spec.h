// The records of one manifest file entry and its chunks, as the manifest
// reader builds them and the patcher and game.db use them. Plain data with no
// dependencies, so that game.db's library needs nothing of the manifest
// loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl {

// One chunk of a file: where its bytes go in the file, its identity, and where
// its compressed data lies inside a content bundle.
struct ChunkSpec {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string crc;
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
  std::string bundle_crc;
};

// One file of the edition, in document order; `file_hash` is "" when the
// manifest gives no hash.
struct FileSpec {
  std::string path;
  std::string file_hash;
  std::vector<ChunkSpec> chunks;
};

}  // namespace qvl
