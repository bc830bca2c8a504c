// How the process's memory serves large buffers. The patcher holds whole
// bundles (tens of MiB) in memory between download and disk; by default the
// C library starts keeping such blocks in its heaps once one has been freed,
// and those heaps then grow with every bundle. Any thread may call this.
#pragma once

#include <cstddef>

namespace qvl::platform {

// Blocks of `threshold` bytes or more are always taken from and given back
// to the system, so freed bundle buffers stop counting against the process.
// Idempotent; the last call's threshold holds.
void return_large_blocks_to_system(std::size_t threshold);

}  // namespace qvl::platform

namespace qvl::platform {

// The bytes of one large download held whole in memory (a manifest of a
// hundred megabytes and more). Taken from the system directly and grown in
// place where it can be (no copy of what it already holds); its pages are
// made present a few megabytes ahead of the writes, in one call each, instead
// of one page fault per 4 KiB, which was most of the time of receiving such
// a body. The room beyond size() is readable, and zeroed where nothing was
// written since the buffer was made. Movable, not copyable; one thread at a
// time.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for `bytes` in all; false when the system refuses it.
  bool reserve(std::size_t bytes);
  // Appends `count` bytes, growing as needed; false when the room is refused.
  bool append(const char* bytes, std::size_t count);
  // Empties it, keeping its room (and the pages already faulted in).
  void clear() { size_ = 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t populated_ = 0;  // the pages below are present
};

}  // namespace qvl::platform
