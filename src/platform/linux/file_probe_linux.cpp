/*
 * Answers whether a path names an existing non-directory, listing each folder once instead of
 * asking the system about each file. The path is split at its last slash; the folder's listing,
 * kept in folders_, settles the name, and fstatat on the whole path decides what a listing cannot.
 * last_ and last_folder_ spare the map lookup while successive paths share a folder.
 */
#include "platform/file_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace qvl::platform {

namespace {

bool is_non_directory(const char* path) {
  struct stat entry {};
  return ::fstatat(AT_FDCWD, path, &entry, 0) == 0 && !S_ISDIR(entry.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool FileKindProbe::is_existing_non_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  // No usable folder and name here: no slash, a file directly under the root, or a trailing slash.
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return is_non_directory(path.c_str());
  const std::string_view folder(path.data(), slash);
  if (last_ == nullptr || folder != last_folder_) {
    last_folder_.assign(folder);
    auto [entry, added] = folders_.try_emplace(last_folder_);
    if (added) entry->second = list_folder(last_folder_);
    last_ = &entry->second;
  }
  // A folder that cannot be listed (it is missing, as on a first install)
  // leaves each of its files to the whole path, error for error.
  if (!*last_) return is_non_directory(path.c_str());
  // For "data/maps/a.pak" this looks up "a.pak" in the listing of "data/maps".
  auto found = (*last_)->find(std::string_view(path).substr(slash + 1));
  if (found == (*last_)->end()) return false;
  if (found->second == Kind::unsettled) return is_non_directory(path.c_str());
  return found->second == Kind::non_directory;
}

std::optional<FileKindProbe::Listing> FileKindProbe::list_folder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  Listing listing;
  while (const dirent* entry = ::readdir(dir.get())) {
    Kind kind = Kind::non_directory;
    if (entry->d_type == DT_DIR) kind = Kind::directory;
    // fstatat follows links, so only it can tell what a link leads to; some file systems report no
    // type at all.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) kind = Kind::unsettled;
    listing.emplace(entry->d_name, kind);
  }
  return listing;
}

}  // namespace qvl::platform
