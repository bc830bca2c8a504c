#include "patcher/assembly_hash.h"

namespace qvl {

void WrittenFileHash::start() {
  if (!stream_) stream_ = FileHashStream::create();
  // Without memory for the state the file is simply read back.
  in_order_ = stream_.has_value();
  if (in_order_) stream_->restart();
  hashed_ = 0;
  position_ = 0;
}

void WrittenFileHash::seek(std::uint64_t offset) { position_ = offset; }

void WrittenFileHash::add(std::span<const std::uint8_t> bytes) {
  // Out of order, over a gap or over bytes already written: the stream
  // would no longer be the file's bytes from the start.
  if (in_order_ && position_ == hashed_) {
    stream_->update(bytes);
    hashed_ += bytes.size();
  } else {
    in_order_ = false;
  }
  position_ += bytes.size();
}

std::optional<std::string> WrittenFileHash::whole_file(std::uint64_t size) const {
  if (!in_order_ || hashed_ != size) return std::nullopt;
  return stream_->text();
}

}  // namespace qvl
