// Private to the Linux platform layer, though the platform's public classes
// hold one: ownership of one open file descriptor, closed when its holder goes
// out of scope; a move hands the ownership on. A negative descriptor is none.
// No system header here, so that including it makes no OS call reachable.
#pragma once

#include <utility>

namespace qvl::platform {

class FileDescriptor {
 public:
  explicit FileDescriptor(int opened = -1) noexcept : fd_(opened) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `opened` instead.
  void reset(int opened = -1) noexcept;

 private:
  int fd_;
};

}  // namespace qvl::platform
