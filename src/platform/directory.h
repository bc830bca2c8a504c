// An open directory through which files beneath it are reached without ever
// following a symbolic link and without leaving it: a link planted anywhere
// below (a linked sub-folder, a linked file name) cannot send a write, a
// truncation or a deletion elsewhere. Only the directory itself may be
// reached through links when it is opened. Relative paths use "/" between
// their parts; ".." parts and absolute paths are refused like links are.
// A Directory may be used by any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

// A new file whose bytes the system is writing to the disk in the background
// (see Directory::begin_replace_with_file). Closed when it goes.
class PendingFile {
 public:
  PendingFile(PendingFile&& other) noexcept = default;
  PendingFile& operator=(PendingFile&& other) noexcept = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() = default;

  // Waits until the file's bytes are on stable storage, then closes it.
  Result<void> finish();

 private:
  friend class Directory;
  explicit PendingFile(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

class Directory {
 public:
  // Opens the directory at `path`; links on the way to it are followed.
  static Result<Directory> open(const std::filesystem::path& path);
  // The same, but `path` itself must be a real directory, not a link to one.
  static Result<Directory> open_real(const std::filesystem::path& path);

  Directory(Directory&& other) noexcept = default;
  Directory& operator=(Directory&& other) noexcept = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() = default;

  // Opens the sub-directory at `relative`, which must be a real directory.
  Result<Directory> open_directory(std::string_view relative) const;

  // Creates the folders of `relative` that are missing, one part after the
  // other, and opens the last one. A part that exists must be a real
  // directory; a link there fails the call (nothing is created through it).
  Result<Directory> create_directories(std::string_view relative) const;

  // Removes the entry at `relative` unless it is a directory; a link is
  // removed itself, never what it points to.
  Result<void> remove_file(std::string_view relative) const;
  // Removes a symbolic link at `name` (directly in this directory); any
  // other entry, or none, is left alone. True when a link was removed.
  bool remove_link(std::string_view name) const;

  // True when `name` (directly in this directory) is a real directory, not
  // a link to one.
  bool holds_directory(std::string_view name) const;
  // Removes the directory at `name` (directly in this directory) only when
  // it is empty: never what it holds, never through a link.
  Result<void> remove_empty_directory(std::string_view name) const;

  // Renames `from` to `to`, both directly in this directory, replacing what
  // `to` names unless it is a directory (a link there is replaced itself).
  Result<void> rename(std::string_view from, std::string_view to) const;

  // Replaces whatever file or link is at `name` (directly in this
  // directory) by a new file holding `bytes`, which are on the disk when
  // this returns. Nothing outside is touched.
  Result<void> replace_with_file(std::string_view name, std::string_view bytes) const;
  // The same in two halves, so that the disk can write one file while the
  // caller prepares the next: the new file holds `bytes`, which are on their
  // way to the disk, and are on it once the returned file's finish()
  // succeeds. Until then a power loss may leave the file holding anything.
  Result<PendingFile> begin_replace_with_file(std::string_view name, std::string_view bytes) const;

  // The size of the regular file at `relative` beneath this directory, which
  // must open for reading (without blocking); none for anything else.
  std::optional<std::uint64_t> readable_file_size(std::string_view relative) const;

  // The names of the entries directly in this directory, "." and ".." left
  // out, in the order the system lists them; unreadable entries are skipped.
  Result<std::vector<std::string>> entry_names() const;

  // Puts this directory's entries (names created, renamed or removed
  // directly in it) on stable storage, and waits for it: a rename is
  // durable once this returns.
  Result<void> sync() const;

  // Writes out everything of the file system this directory lies on that is
  // not yet on stable storage (file data, new names, renames), and waits for
  // it: one flush for many files written without a sync of their own.
  Result<void> sync_filesystem() const;

  // The system's handle, for the platform layer's own files.
  int native_handle() const { return fd_.get(); }

 private:
  explicit Directory(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

}  // namespace qvl::platform
