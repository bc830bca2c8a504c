// The hash check of an assembled file without reading it back. A file whose
// bytes are written front to back without a gap (every file of one chunk,
// and most others: chunks come in offset order) is hashed as it is written;
// a file written in any other order gives no hash here and is read back
// whole. One per assembly worker, started afresh for each file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "validation/file_hash.h"

namespace qvl {

class WrittenFileHash {
 public:
  // Forgets the previous file.
  void start();
  // The bytes that follow go to `offset` of the file.
  void seek(std::uint64_t offset);
  // Bytes written at the current position, which moves past them.
  void add(std::span<const std::uint8_t> bytes);
  // The file hash when exactly the bytes [0, size) were written, in order.
  std::optional<std::string> whole_file(std::uint64_t size) const;

 private:
  std::optional<FileHashStream> stream_;  // made once, restarted per file
  bool in_order_ = false;  // every byte so far went right after the last
  std::uint64_t hashed_ = 0;    // bytes fed to stream_, from offset 0 on
  std::uint64_t position_ = 0;  // where the next bytes go
};

}  // namespace qvl
