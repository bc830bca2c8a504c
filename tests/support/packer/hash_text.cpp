/*
 * Turns XXH3 digests into fixed-width hex; streamed and in-memory file hashes share one formatter,
 * so equal bytes give equal text.
 */
#include "support/packer/hash_text.h"

#include <fmt/format.h>

namespace qvl::packer {

std::string hex_of_xxh3_128(XXH128_hash_t digest) {
  // Zero padding keeps the width: a low half of 5 becomes 0000000000000005.
  return fmt::format("{:016x}{:016x}", digest.high64, digest.low64);
}

std::string file_hash_text(std::string_view bytes) {
  return hex_of_xxh3_128(XXH3_128bits(bytes.data(), bytes.size()));
}

std::string chunk_crc_text(std::string_view bytes) {
  return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
}

FileHasher::FileHasher() : state_(XXH3_createState()) { XXH3_128bits_reset(state_.get()); }

void FileHasher::update(std::string_view bytes) {
  XXH3_128bits_update(state_.get(), bytes.data(), bytes.size());
}

// Taking the digest leaves the state unchanged.
std::string FileHasher::finish() const { return hex_of_xxh3_128(XXH3_128bits_digest(state_.get())); }

}  // namespace qvl::packer
