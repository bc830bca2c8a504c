// The local files that assembly copies reused chunks from, for one stage run.
// A source may itself be a file that this run replaces; its readers must still
// see the bytes that planning found there. So a replacement of a path that
// files still to come will read from first takes an open handle on the old
// file, and those readers use that handle (the old bytes stay reachable
// through it) until the last of them is done. Opening a source by name and
// replacing a path exclude each other. Sources are reached beneath the
// edition directory without following links, and must be regular files
// (opened without blocking: a FIFO in a source's place fails the file instead
// of hanging its worker). Any assembly worker may call. Files that read no
// source and paths that no file reads from never take the shared lock: on a
// fresh install every rename would otherwise wait for every other worker's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "patcher/patch_plan.h"
#include "platform/directory.h"
#include "platform/mapped_file.h"

namespace qvl {

using SourceReader = std::shared_ptr<const platform::PositionedReader>;

class AssemblySources {
 public:
  // Counts, for every source path of the plan, the files that read from it.
  AssemblySources(const PatchPlan& plan, std::shared_ptr<const platform::Directory> edition);

  // The reader of `source_path` (relative to the edition directory): the
  // handle kept from before its replacement, or the file opened by name.
  Result<SourceReader> open(const std::string& source_path);

  // The file at position `file_index` of the manifest has read all it needed.
  void done_reading(std::uint64_t file_index);

  // Runs `replace` (which puts a new file at `target_path`, relative) so that
  // no source is opened by name meanwhile; when files still to read from the
  // path exist, keeps a handle on the old file first.
  Result<void> replace(const std::string& target_path, const std::function<Result<void>()>& replace);

  std::size_t kept_handle_count() const;

 private:
  std::shared_ptr<const platform::Directory> edition_;
  // Fixed once built, so they are read without the lock.
  std::unordered_set<std::string> source_paths_;
  std::unordered_set<std::uint64_t> reading_files_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> readers_left_;  // source path -> files still to read
  std::unordered_map<std::uint64_t, std::vector<std::string>> sources_of_file_;
  std::unordered_map<std::string, SourceReader> kept_;  // old files of replaced paths
};

}  // namespace qvl
