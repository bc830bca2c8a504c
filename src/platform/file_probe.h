// Many existence tests of files that share folders, as planning makes one per
// manifest file. Each test resolves only the file's own name against the last
// folder it saw, instead of walking the whole path again.
#pragma once

#include <string>

namespace qvl::platform {

class FileKindProbe {
 public:
  FileKindProbe() = default;
  FileKindProbe(const FileKindProbe&) = delete;
  FileKindProbe& operator=(const FileKindProbe&) = delete;
  ~FileKindProbe();

  // True when `path` exists and, following links, is not a directory. Any
  // error (absence, access denied, a loop of links) answers false.
  bool is_existing_non_directory(const std::string& path);

 private:
  std::string folder_;  // the folder `folder_handle_` stands for
  int folder_handle_ = -1;
};

}  // namespace qvl::platform
