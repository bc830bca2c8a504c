// An exclusive claim on a directory for one piece of work in it, held as an
// advisory lock on the open directory itself: no file is added to the
// directory, and the system drops the claim when its holder closes it or the
// holding process ends, however it ends. A claim belongs to one opening of
// the directory, so two holders in one process exclude each other just as
// two processes do. A process started by the holder does not inherit it.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

class DirectoryClaim {
 public:
  DirectoryClaim(DirectoryClaim&& other) noexcept = default;
  DirectoryClaim& operator=(DirectoryClaim&&) = delete;
  DirectoryClaim(const DirectoryClaim&) = delete;
  DirectoryClaim& operator=(const DirectoryClaim&) = delete;
  ~DirectoryClaim() = default;

 private:
  friend Result<std::optional<DirectoryClaim>> claim_directory(const std::filesystem::path& path);
  explicit DirectoryClaim(FileDescriptor directory) : directory_(std::move(directory)) {}
  FileDescriptor directory_;  // closing its description releases the lock
};

// The claim on the directory at `path` (links on the way followed), without
// waiting; none while another holder has it. Fails when the directory cannot
// be opened or its file system cannot lock it.
Result<std::optional<DirectoryClaim>> claim_directory(const std::filesystem::path& path);

}  // namespace qvl::platform
