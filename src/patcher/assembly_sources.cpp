/*
 * Lets files copy chunks from local sources while the same run replaces those sources. The
 * constructor counts the reading files per source, replace() keeps a handle on the old file while
 * that count is above zero, open() prefers such a handle, and done_reading() lowers the counts and
 * drops handles no longer needed.
 */
#include "patcher/assembly_sources.h"

#include <algorithm>

namespace qvl {

AssemblySources::AssemblySources(const PatchPlan& plan, std::shared_ptr<const platform::Directory> edition)
    : edition_(std::move(edition)) {
  for (const auto& [file_index, chunks] : plan.local_chunks) {
    std::vector<std::string> sources;
    // A source counts once per file, however many chunks come from it: chunks from a, b and a add
    // one reader to a and one to b, matching the single decrement in done_reading().
    for (const auto& chunk : chunks) {
      if (std::find(sources.begin(), sources.end(), chunk.source_path) == sources.end()) {
        sources.push_back(chunk.source_path);
      }
    }
    for (const auto& source : sources) {
      readers_left_[source] += 1;
      source_paths_.insert(source);
    }
    if (!sources.empty()) {
      reading_files_.insert(file_index);
      sources_of_file_.emplace(file_index, std::move(sources));
    }
  }
}

Result<SourceReader> AssemblySources::open(const std::string& source_path) {
  std::lock_guard lock(mutex_);
  if (auto kept = kept_.find(source_path); kept != kept_.end()) return kept->second;
  auto opened = platform::PositionedReader::open(*edition_, source_path);
  if (!opened) return std::move(opened).take_error();
  return SourceReader(std::move(*opened));
}

void AssemblySources::done_reading(std::uint64_t file_index) {
  if (!reading_files_.contains(file_index)) return;
  std::lock_guard lock(mutex_);
  auto sources = sources_of_file_.find(file_index);
  if (sources == sources_of_file_.end()) return;
  for (const auto& source : sources->second) {
    auto left = readers_left_.find(source);
    if (left == readers_left_.end() || left->second == 0) continue;
    // This drops only the map's reference; a reader still holding the shared pointer can go on
    // using it.
    if (--left->second == 0) kept_.erase(source);
  }
  // With the entry gone, a second call for the same file can't lower the counts again.
  sources_of_file_.erase(sources);
}

Result<void> AssemblySources::replace(const std::string& target_path,
                                      const std::function<Result<void>()>& replace) {
  // Nobody opens this path by name: nothing to keep, nothing to exclude.
  if (!source_paths_.contains(target_path)) return replace();
  // Held while the callback runs, so the callback must not call back into this object: the mutex
  // is not recursive.
  std::lock_guard lock(mutex_);
  auto left = readers_left_.find(target_path);
  bool still_read = left != readers_left_.end() && left->second > 0;
  // A handle already kept stays if the path is replaced again, since a newer one would show the
  // new bytes.
  if (still_read && !kept_.contains(target_path)) {
    // A missing old file has nothing to keep: its readers fail to open it as
    // they would have anyway.
    if (auto old_file = platform::PositionedReader::open(*edition_, target_path)) {
      kept_.emplace(target_path, SourceReader(std::move(*old_file)));
    }
  }
  return replace();
}

std::size_t AssemblySources::kept_handle_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace qvl
