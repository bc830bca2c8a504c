#include "platform/file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace qvl::platform {

namespace {

bool is_non_directory(int folder, const char* name) {
  struct stat entry {};
  return ::fstatat(folder, name, &entry, 0) == 0 && !S_ISDIR(entry.st_mode);
}

}  // namespace

FileKindProbe::~FileKindProbe() {
  if (folder_handle_ >= 0) ::close(folder_handle_);
}

bool FileKindProbe::is_existing_non_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    return is_non_directory(AT_FDCWD, path.c_str());
  }
  const std::string_view folder(path.data(), slash);
  // folder_ starts empty and no folder here is, so the first path opens one.
  if (folder != folder_) {
    if (folder_handle_ >= 0) ::close(folder_handle_);
    folder_.assign(folder);
    folder_handle_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // A folder that cannot be opened (it is missing, as on a first install) is
  // tried once; the whole path then answers for each of its files, error for
  // error.
  if (folder_handle_ < 0) return is_non_directory(AT_FDCWD, path.c_str());
  return is_non_directory(folder_handle_, path.c_str() + slash + 1);
}

}  // namespace qvl::platform
