#include "patcher/assembly_hash.h"

namespace qvl {

void WrittenFileHash::start() {
  stream_.emplace();
  hashed_ = 0;
  position_ = 0;
}

void WrittenFileHash::seek(std::uint64_t offset) { position_ = offset; }

void WrittenFileHash::add(std::span<const std::uint8_t> bytes) {
  // Out of order, over a gap or over bytes already written: the stream
  // would no longer be the file's bytes from the start.
  if (stream_ && position_ == hashed_) {
    stream_->update(bytes);
    hashed_ += bytes.size();
  } else {
    stream_.reset();
  }
  position_ += bytes.size();
}

std::optional<std::string> WrittenFileHash::whole_file(std::uint64_t size) const {
  if (!stream_ || hashed_ != size) return std::nullopt;
  return stream_->text();
}

}  // namespace qvl
