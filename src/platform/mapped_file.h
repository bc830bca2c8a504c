// Files as the patcher's assembly reads and writes them: a whole file mapped
// read-only (shared by threads, valid after its file is closed, renamed or
// deleted), a file read at given positions, and a new file written at given
// positions through a small buffer. Every file is reached beneath a
// Directory without following links, and what is read must be a regular
// file (opened without blocking, so a FIFO in its place cannot hang the
// reader). Error texts are the system's. A MappedFile and a PositionedReader
// may be read from any number of threads at once; a PositionedWriter belongs
// to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/directory.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

// Which step of mapping a file failed, so callers can word each failure.
enum class MapStep { Open, Map };

struct MapFailure {
  MapStep step = MapStep::Open;
  std::string error;
};

class MappedFile {
 public:
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the whole file `name` of `dir` read-only; the file handle is closed
  // before returning, the mapping stays until the object goes. An empty file
  // gives an empty mapping.
  static std::variant<std::unique_ptr<MappedFile>, MapFailure> map(const Directory& dir, std::string_view name);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An open file read at explicit positions; reads do not move a shared cursor,
// so threads may share one reader. The open file keeps its content reachable
// even after its path is replaced by another file.
class PositionedReader {
 public:
  PositionedReader(const PositionedReader&) = delete;
  PositionedReader& operator=(const PositionedReader&) = delete;
  ~PositionedReader() = default;

  static Result<std::unique_ptr<PositionedReader>> open(const Directory& dir, std::string_view relative);

  // Fills `into` from `offset`; an end of file before it is full is an error
  // ("unexpected end of file").
  Result<void> read_exact(std::int64_t offset, std::span<std::uint8_t> into) const;

 private:
  explicit PositionedReader(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

inline constexpr std::size_t kWriteBufferBytes = 8 * 1024;

// A file created (or truncated) for writing. Bytes go to the position set by
// seek, through a buffer of kWriteBufferBytes that is written out before
// every seek and by flush.
class PositionedWriter {
 public:
  PositionedWriter(const PositionedWriter&) = delete;
  PositionedWriter& operator=(const PositionedWriter&) = delete;
  ~PositionedWriter() = default;  // closes without writing out the buffer

  // Creates (or truncates) the file `name` directly in `dir`; a link of
  // that name is refused, never followed.
  static Result<std::unique_ptr<PositionedWriter>> create(const Directory& dir, std::string_view name);
  // Creates the file `name` directly in `dir` as a new file. Whatever is
  // already there under that name (a leftover file, a link) is removed first,
  // never followed; the removal is tried only when the name exists, so the
  // usual case costs no extra directory operation.
  static Result<std::unique_ptr<PositionedWriter>> create_new(const Directory& dir, std::string_view name);

  Result<void> set_length(std::uint64_t length);
  // Writes out the buffer, then moves the position; a failure of either is
  // the seek's failure.
  Result<void> seek(std::uint64_t offset);
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> flush();
  // Forces the written data to stable storage (data, not all metadata).
  Result<void> sync_data();
  Result<void> close();

 private:
  explicit PositionedWriter(int fd) : fd_(fd) {}
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  FileDescriptor fd_;
  std::uint64_t position_ = 0;  // where the buffer's first byte goes
  std::vector<std::uint8_t> buffer_;
};

}  // namespace qvl::platform
