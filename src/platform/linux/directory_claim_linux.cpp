// flock(2) on a descriptor of the directory: the lock belongs to the open
// file description, which close-on-exec keeps out of the game and every
// other child, and which the kernel closes when the process dies.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/text.h"
#include "platform/directory_claim.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

Result<std::optional<DirectoryClaim>> claim_directory(const std::filesystem::path& path) {
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return fail(os_error_text(errno));
  int locked = 0;
  do {
    locked = ::flock(directory.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) return std::optional<DirectoryClaim>();
  if (locked != 0) return fail(os_error_text(errno));
  return std::optional<DirectoryClaim>(DirectoryClaim(std::move(directory)));
}

}  // namespace qvl::platform
