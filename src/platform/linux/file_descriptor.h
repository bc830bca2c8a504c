// Private to the Linux platform layer: ownership of one open file descriptor,
// closed when its holder goes out of scope; a move hands the ownership on.
#pragma once

#include <unistd.h>

namespace qvl::platform {

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int opened) : fd(opened) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace qvl::platform
