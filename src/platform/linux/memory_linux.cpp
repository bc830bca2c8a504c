#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace qvl::platform {

void return_large_blocks_to_system(std::size_t threshold) {
  // A fixed threshold also turns off glibc's raising of it after each free
  // of a mapped block, which is what lets the heaps keep freed bundles.
  const int value = threshold > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
  ::mallopt(M_MMAP_THRESHOLD, value);
}

}  // namespace qvl::platform

namespace qvl::platform {

namespace {

constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
// How far ahead of the bytes written the pages are made present.
constexpr std::size_t kPopulateStepBytes = 4 * 1024 * 1024;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    populated_ = std::exchange(other.populated_, 0);
  }
  return *this;
}

bool LargeBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return true;
  const std::size_t room = whole_huge_pages(bytes);
  void* grown = data_ == nullptr
                    ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(data_, capacity_, room, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = room;
  return true;
}

bool LargeBuffer::append(const char* bytes, std::size_t count) {
  if (count > capacity_ - size_ && !reserve(std::max(size_ + count, capacity_ * 2))) return false;
  if (size_ + count > populated_) {
    // Pages made present in one call ahead of the writes, instead of one
    // fault each as the copy reaches them. A refusal changes nothing: the
    // copy then faults them in.
    const std::size_t end = std::min(capacity_, whole_huge_pages(size_ + count + kPopulateStepBytes));
    (void)::madvise(data_ + populated_, end - populated_, MADV_POPULATE_WRITE);
    populated_ = end;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

}  // namespace qvl::platform
