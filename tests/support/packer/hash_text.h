// Hash texts the packer writes into manifests: the file hash (XXH3-128, seed 0,
// 32 lowercase hex digits, high 64 bits first) and the chunk identity (XXH3-64
// of the decompressed bytes, 16 lowercase hex digits).
// Pure functions; any thread. FileHasher is one object per file, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace qvl::packer {

std::string hex_of_xxh3_128(XXH128_hash_t digest);

// The file hash text of bytes held in memory.
std::string file_hash_text(std::string_view bytes);

// The chunk identity text of a chunk's decompressed bytes.
std::string chunk_crc_text(std::string_view bytes);

// Streams a file's bytes into the file hash text, so big files need not be
// held in memory at once.
class FileHasher {
 public:
  FileHasher();
  void update(std::string_view bytes);
  std::string finish() const;

 private:
  struct StateDeleter {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
};

}  // namespace qvl::packer
