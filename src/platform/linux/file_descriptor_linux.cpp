#include "platform/linux/file_descriptor.h"

#include <unistd.h>

namespace qvl::platform {

// A failed close still releases the descriptor on Linux, so there is nothing
// to retry; whoever needs close's answer releases and closes it themselves.
void FileDescriptor::reset(int opened) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = opened;
}

}  // namespace qvl::platform
