#include "patcher/assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/edition_files.h"
#include "common/text.h"
#include "database/game_db.h"
#include "patcher/assembly_chunk.h"
#include "patcher/assembly_hash.h"
#include "patcher/assembly_records.h"
#include "patcher/assembly_sources.h"
#include "patcher/download_stage.h"
#include "patcher/planning.h"
#include "patcher/shared_flush.h"
#include "platform/directory.h"
#include "platform/mapped_file.h"
#include "validation/file_hash.h"

namespace qvl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::size_t kCopyPieceBytes = 256 * 1024;

// Files smaller than this are made durable in groups: written and renamed
// without a sync of their own, then one flush of the file system for the
// group, then the group's records in one transaction. A sync per small file
// costs a journal commit each (100,000 files: minutes summed over the
// workers); larger files keep theirs, which overlaps the downloads well.
constexpr std::uint64_t kGroupedFileBytes = 1u << 20;
// A worker's group is made durable once it holds this many files or bytes,
// before the worker would wait for anything, and when its work runs out.
constexpr std::size_t kGroupFiles = 1024;
constexpr std::uint64_t kGroupBytes = 64u << 20;
// The queue hands out runs of consecutive files of one folder, up to this
// many bytes (a larger file alone), so that two workers rarely create and
// rename in one folder at once: each such change takes the folder's lock.
constexpr std::uint64_t kRunBytes = 16u << 20;

std::string bundle_file_name(const BundleId& id) { return id + ".bin"; }

// A bundle file mapped whole, as the mapping cache shares it.
class MappedBundle final : public BundleMapping {
 public:
  explicit MappedBundle(std::unique_ptr<platform::MappedFile> file) : file_(std::move(file)) {}
  std::span<const std::uint8_t> bytes() const override { return file_->bytes(); }

 private:
  std::unique_ptr<platform::MappedFile> file_;
};

// A manifest path split into its folder (empty at the top) and its name.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Positions [begin, end) of the plan's `files`.
struct FileRun {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The plan's files cut into runs of one folder each (files come grouped by
// folder), handed out whole and front first: positions stay in plan order
// within a run and runs in plan order between them. A worker that must wait
// gives the rest of its run back, for the next worker free.
class FileQueue {
 public:
  explicit FileQueue(const std::vector<FileTask>& files) {
    std::uint64_t run_bytes = 0;
    for (std::size_t position = 0; position < files.size(); ++position) {
      const FileTask& file = files[position];
      bool same_folder = !runs_.empty() && folder_and_name(files[position - 1].spec.path).first ==
                                               folder_and_name(file.spec.path).first;
      if (same_folder && run_bytes + file.size <= kRunBytes) {
        runs_.back().end = position + 1;
        run_bytes += file.size;
      } else {
        runs_.push_back({position, position + 1});
        run_bytes = file.size;
      }
    }
  }
  std::optional<FileRun> take() {
    std::lock_guard lock(mutex_);
    if (runs_.empty()) return std::nullopt;
    FileRun run = runs_.front();
    runs_.pop_front();
    return run;
  }
  // The rest goes back in plan order: the earliest files not held by a
  // worker are always taken first, so a worker that waits for an earlier
  // entry of its path never waits on one that nobody will take.
  void give_back(FileRun rest) {
    if (rest.begin == rest.end) return;
    std::lock_guard lock(mutex_);
    auto later = std::find_if(runs_.begin(), runs_.end(), [&](const FileRun& run) { return run.begin > rest.begin; });
    runs_.insert(later, rest);
  }

 private:
  std::mutex mutex_;
  std::deque<FileRun> runs_;
};

enum class TurnWait { Go, Cancelled, Stopped };

// Entries of the plan that share a path: each waits until the entry before it
// with that path has ended, so one temporary file never has two writers and
// the last entry's content is the one left in place. The earlier entry was
// taken from the queue first, so it is always held by a worker or done; a
// worker makes its group durable (which ends its entries) before it waits.
class PathTurns {
 public:
  explicit PathTurns(const std::vector<FileTask>& files) {
    std::unordered_map<std::string, std::size_t> last_with_path;
    for (std::size_t position = 0; position < files.size(); ++position) {
      auto [last, added] = last_with_path.try_emplace(files[position].spec.path, position);
      if (!added) {
        previous_[position] = last->second;
        last->second = position;
      }
    }
  }

  // True when `position` may start now, without waiting.
  bool has_turn(std::size_t position) {
    auto previous = previous_.find(position);
    if (previous == previous_.end()) return true;
    std::lock_guard lock(mutex_);
    return ended_.contains(previous->second);
  }

  TurnWait wait_turn(std::size_t position, const CancelFlag& cancel, const std::atomic<bool>& stop) {
    auto previous = previous_.find(position);
    if (previous == previous_.end()) return TurnWait::Go;
    std::unique_lock lock(mutex_);
    while (!ended_.contains(previous->second)) {
      if (cancel->load()) return TurnWait::Cancelled;
      if (stop.load()) return TurnWait::Stopped;
      turn_ended_.wait_for(lock, kWaitSlice);
    }
    return TurnWait::Go;
  }

  void ended(std::size_t position) {
    std::lock_guard lock(mutex_);
    ended_.insert(position);
    turn_ended_.notify_all();
  }

 private:
  std::unordered_map<std::size_t, std::size_t> previous_;  // position -> earlier one with its path
  std::mutex mutex_;
  std::condition_variable turn_ended_;
  std::unordered_set<std::size_t> ended_;
};

// Everything the workers of one stage run share.
struct AssemblyRun {
  AssemblyRun(PatchPlan own_plan, std::string game_dir_text, platform::Directory edition_dir,
              Result<platform::Directory> bundles_directory)
      : plan(std::move(own_plan)),
        game_dir(std::move(game_dir_text)),
        edition(std::make_shared<const platform::Directory>(std::move(edition_dir))),
        bundles(std::move(bundles_directory)),
        queue(plan.files),
        remaining_files(plan.bundle_refcount),
        turns(plan.files),
        sources(plan, edition),
        flush([edition = edition] { return edition->sync_filesystem(); }) {}

  const PatchPlan plan;
  const std::string game_dir;
  // Every file below is reached through these, never through a link. The
  // bundles directory may fail to open; using a bundle then fails.
  const std::shared_ptr<const platform::Directory> edition;
  const Result<platform::Directory> bundles;
  std::shared_ptr<SharedBundleState> shared;
  std::shared_ptr<PipelineCounters> counters;
  std::shared_ptr<std::atomic<bool>> stop;

  FileQueue queue;
  std::atomic<bool> any_discarded{false};  // spares the lock below on the ordinary path
  std::mutex discarded_mutex;
  std::unordered_set<BundleId> discarded;  // bundles a worker found damaged and deleted
  std::mutex given_up_mutex;
  std::vector<std::size_t> given_up;  // positions of files failed for a bundle's sake
  std::atomic<std::size_t> workers_running{0};
  std::mutex remaining_mutex;
  std::unordered_map<BundleId, std::uint64_t> remaining_files;  // files still to do per bundle
  PathTurns turns;
  AssemblySources sources;
  SharedFlush flush;  // puts renamed groups on disk

  // A bundle whose bytes cannot be what the manifest says is deleted, so the
  // next run downloads it again instead of failing on the same bytes. The
  // file goes before the mapping, so a worker that maps it later finds it
  // gone (and knows why) rather than mapping it again.
  void discard(const BundleId& id) {
    {
      std::lock_guard lock(discarded_mutex);
      discarded.insert(id);
    }
    any_discarded.store(true);
    if (bundles) (void)bundles->remove_file(bundle_file_name(id));
    shared->drop_mapping(id);
  }
  bool was_discarded(const BundleId& id) {
    if (!any_discarded.load()) return false;
    std::lock_guard lock(discarded_mutex);
    return discarded.contains(id);
  }
  void give_up(std::size_t position) {
    std::lock_guard lock(given_up_mutex);
    given_up.push_back(position);
  }
};

template <class T>
const std::vector<T>& entry_of(const std::unordered_map<ManifestPosition, std::vector<T>>& map,
                               ManifestPosition index) {
  static const std::vector<T> none;
  auto found = map.find(index);
  return found == map.end() ? none : found->second;
}

// The name of the file at `path` within its folder, and its temporary name.
std::string_view name_of(const FileSpec& spec) { return folder_and_name(spec.path).second; }
std::string tmp_name_of(const FileSpec& spec) { return std::string(name_of(spec)) + kTempFileSuffix; }

// Moves a file's temporary file onto its name. A folder standing there (left
// by a tool, or made by the player) is removed when it is empty; one that
// holds anything is never touched, and the text names it so the player can
// move it. The temporary file is deleted when the move fails.
Result<void> rename_into_place(const platform::Directory& folder, const FileTask& task) {
  const std::string tmp_name = tmp_name_of(task.spec);
  const std::string_view name = name_of(task.spec);
  auto renamed = folder.rename(tmp_name, name);
  if (!renamed && folder.holds_directory(name) && folder.remove_empty_directory(name)) {
    renamed = folder.rename(tmp_name, name);
  }
  if (renamed) return success();
  (void)folder.remove_file(tmp_name);
  if (folder.holds_directory(name)) {
    return fail(fmt::format("Failed to finalize file {}: the folder {} stands where this file belongs; move it "
                            "elsewhere and the next run can finish",
                            task.spec.path, display_path(task.target)));
  }
  return fail(fmt::format("Failed to finalize file {}: {}", task.spec.path, renamed.error()));
}

// bundle_offset + length_in_bundle as decimal text, exact even past 64 bits.
std::string range_end_text(std::uint64_t offset, std::uint64_t length) {
  unsigned __int128 end = static_cast<unsigned __int128>(offset) + length;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(end % 10)));
    end /= 10;
  } while (end != 0);
  return digits;
}

class AssemblyWorker {
 public:
  AssemblyWorker(std::shared_ptr<AssemblyRun> run, std::size_t index, GameDb& db)
      : run_(std::move(run)), index_(index), db_(db) {}

  // Assembles files until the queue runs out or something ends the worker:
  // that end is returned. A file failed for a bundle's sake does not end it.
  Result<void> run_until_done();
  // What the worker reports, given how it ended: its first failure decides,
  // as if it had stopped there.
  Result<void> outcome(Result<void> ended) const;

 private:
  // A small file written, verified and left under its temporary name, until
  // its group is made durable.
  struct GroupedFile {
    std::size_t position;
    std::shared_ptr<const platform::Directory> folder;
  };

  std::optional<std::size_t> next_position();
  Result<void> assemble(std::size_t position);
  Result<void> make_group_durable();
  Result<void> rename_group();
  void finish(std::size_t position);
  void give_up(std::size_t position, const Result<void>& failure);
  Error bundle_failure(Error error);
  Result<void> wait_for_inputs(const FileTask& task, std::size_t position);
  Result<std::shared_ptr<const platform::Directory>> parent_dir_of(const FileTask& task);
  Result<void> write_local_chunks(const FileTask& task, platform::PositionedWriter& out);
  Result<void> copy_local_chunk(const FileTask& task, const LocalChunk& local, platform::PositionedWriter& out);
  Result<void> write_bundle_chunks(const FileTask& task, platform::PositionedWriter& out);
  Result<void> write_bundle_chunk(const FileTask& task, const ChunkSpec& chunk, platform::PositionedWriter& out);
  Result<std::shared_ptr<const BundleMapping>> bundle_mapping(const BundleId& id);
  Error damaged_bundle(const BundleId& id, std::string text);
  void discard_bundles_of(const FileTask& task);
  Error source_failure(const std::string& source_path, std::string text);
  void forget_sources(std::span<const std::string> source_paths);
  void forget_sources_of(const FileTask& task);
  Result<void> finish_tmp(const FileTask& task, platform::PositionedWriter& out, bool sync);
  Result<void> verify_hash(const FileTask& task, const platform::Directory& folder, std::string_view tmp_name);
  Result<void> put_in_place(const FileTask& task, const platform::Directory& folder);
  Result<void> record(const FileTask& task);
  void release_bundles(const FileTask& task);

  std::shared_ptr<AssemblyRun> run_;
  std::size_t index_;
  GameDb& db_;  // owned by run_worker, which opens and closes it under the write lock
  // The folder of the last file, created and opened once for the files that
  // follow in it (files come grouped by folder).
  std::string open_folder_path_;
  std::shared_ptr<const platform::Directory> open_folder_;
  FileRun run_files_;  // what is left of the run of files taken from the queue
  std::vector<GroupedFile> group_;
  std::uint64_t group_bytes_ = 0;
  std::unordered_map<std::string, SourceReader> source_readers_;  // for the current file only
  ChunkDecoder decoder_;
  WrittenFileHash written_hash_;  // of the current file
  bool bundle_fault_ = false;  // the current file failed for a bundle's sake
  bool gave_up_ = false;       // some file did
  std::optional<std::string> first_failure_;  // the text of the first that said why
};

Result<void> AssemblyWorker::run_until_done() {
  for (;;) {
    if (run_->shared->cancel()->load()) return fail_cancelled(kWorkerCancelled);
    if (run_->stop->load()) return fail_stopped(kAssemblyStopped);
    auto position = next_position();
    if (!position) return make_group_durable();
    bundle_fault_ = false;
    auto assembled = assemble(*position);
    source_readers_.clear();
    if (assembled) continue;
    // A damaged bundle spoils only the files built from it: the others go
    // on, so that every damaged bundle of the run is found (and deleted)
    // now, not one per run. Any other failure ends the worker as it is.
    if (!bundle_fault_) return assembled;
    give_up(*position, assembled);
  }
}

Result<void> AssemblyWorker::outcome(Result<void> ended) const {
  if (first_failure_) return fail(*first_failure_);
  if (!ended) return ended;
  if (gave_up_) return fail_stopped(kAssemblyStopped);
  return success();
}

std::optional<std::size_t> AssemblyWorker::next_position() {
  if (run_files_.begin == run_files_.end) {
    auto taken = run_->queue.take();
    if (!taken) return std::nullopt;
    run_files_ = *taken;
  }
  return run_files_.begin++;
}

Result<void> AssemblyWorker::assemble(std::size_t position) {
  const FileTask& task = run_->plan.files[position];
  const std::string& path = task.spec.path;
  if (auto ready = wait_for_inputs(task, position); !ready) return ready;
  const auto& bundles = entry_of(run_->plan.file_bundles, task.index);
  if (std::any_of(bundles.begin(), bundles.end(), [&](const BundleId& id) { return run_->was_discarded(id); })) {
    return bundle_failure(fail_stopped(kAssemblyStopped));  // the worker that found it damaged says so
  }
  auto folder = parent_dir_of(task);
  if (!folder) return std::move(folder).take_error();
  const std::string tmp_name = tmp_name_of(task.spec);

  // A leftover, or a link planted under its name, is removed by the create.
  auto created = platform::PositionedWriter::create_new(**folder, tmp_name);
  if (!created) return fail(fmt::format("Failed to create file {}: {}", path, created.error()));
  platform::PositionedWriter& out = **created;
  written_hash_.start();
  if (auto sized = out.set_length(task.size); !sized) {
    return fail(fmt::format("Failed to pre-allocate file {}: {}", path, sized.error()));
  }
  if (auto written = write_local_chunks(task, out); !written) return written;
  if (auto written = write_bundle_chunks(task, out); !written) return written;
  const bool grouped = task.size < kGroupedFileBytes;
  if (auto finished = finish_tmp(task, out, !grouped); !finished) return finished;
  if (auto verified = verify_hash(task, **folder, tmp_name); !verified) return verified;

  source_readers_.clear();
  run_->sources.done_reading(task.index);
  if (grouped) {
    group_.push_back({position, std::move(*folder)});
    group_bytes_ += task.size;
    if (group_.size() < kGroupFiles && group_bytes_ < kGroupBytes) return success();
    return make_group_durable();
  }
  if (auto placed = put_in_place(task, **folder); !placed) return placed;
  if (auto recorded = record(task); !recorded) return recorded;
  finish(position);
  return success();
}

// The group's files go in place and on disk before any of them is recorded,
// and their old records are gone from disk before any of them is renamed:
// a power loss at any moment leaves no record of bytes that are not there,
// only files without records, which the next run builds again.
Result<void> AssemblyWorker::make_group_durable() {
  if (group_.empty()) return success();
  std::vector<const FileSpec*> specs;
  std::vector<AssembledFile> assembled;
  specs.reserve(group_.size());
  assembled.reserve(group_.size());
  for (const GroupedFile& grouped : group_) {
    const FileTask& task = run_->plan.files[grouped.position];
    specs.push_back(&task.spec);
    assembled.push_back({&task.spec, task.size});
  }
  {
    std::lock_guard lock(run_->shared->db_write_lock());
    if (auto forgotten = forget_recorded_contents(db_, specs); !forgotten) return forgotten;
  }
  if (auto renamed = rename_group(); !renamed) return renamed;
  if (auto flushed = run_->flush.flush_after_now(); !flushed) {
    return fail(fmt::format("Failed to flush {} files to disk, the last {}: {}", group_.size(),
                            run_->plan.files[group_.back().position].spec.path, flushed.error()));
  }
  {
    std::lock_guard lock(run_->shared->db_write_lock());
    if (auto recorded = record_assembled_files(db_, assembled); !recorded) return recorded;
  }
  for (const GroupedFile& grouped : group_) finish(grouped.position);
  group_.clear();
  group_bytes_ = 0;
  return success();
}

Result<void> AssemblyWorker::rename_group() {
  for (const GroupedFile& grouped : group_) {
    const FileTask& task = run_->plan.files[grouped.position];
    auto renamed = run_->sources.replace(task.spec.path, [&] { return rename_into_place(*grouped.folder, task); });
    if (!renamed) return renamed;
  }
  return success();
}

// The file is in place and recorded: its bundles may go, and the next entry
// with its path may start.
void AssemblyWorker::finish(std::size_t position) {
  const FileTask& task = run_->plan.files[position];
  release_bundles(task);
  run_->counters->processed_bytes.fetch_add(task.size);
  std::uint64_t done = run_->counters->files_done.fetch_add(1) + 1;
  console::out(fmt::format("  [Worker {}] Assembled {} ({}/{} files)", index_, task.spec.path, done,
                           run_->plan.files.size()));
  run_->turns.ended(position);
}

// A file failed for a bundle's sake ends here. None of its bundles is
// released as if it were done (the good ones stay for the next run), and the
// next entry with its path may start.
void AssemblyWorker::give_up(std::size_t position, const Result<void>& failure) {
  run_->sources.done_reading(run_->plan.files[position].index);
  run_->give_up(position);
  gave_up_ = true;
  if (failure.error_kind() == ErrorKind::Failed && !first_failure_) first_failure_ = failure.error();
  run_->turns.ended(position);
}

// The current file fails with `error` because of a bundle's bytes, or
// because a bundle it needs is damaged or will not come.
Error AssemblyWorker::bundle_failure(Error error) {
  bundle_fault_ = true;
  return error;
}

// A worker that is about to wait first gives back the rest of its run, whose
// files other workers may well be able to build meanwhile, and makes its
// group durable: a file it holds may be what another worker waits for, and
// nothing it holds should wait on a slow download.
Result<void> AssemblyWorker::wait_for_inputs(const FileTask& task, std::size_t position) {
  const auto& bundles = entry_of(run_->plan.file_bundles, task.index);
  auto all_ready = [&] {
    return std::all_of(bundles.begin(), bundles.end(), [&](const BundleId& id) { return run_->shared->is_ready(id); });
  };
  if (!all_ready() || !run_->turns.has_turn(position)) {
    run_->queue.give_back(std::exchange(run_files_, FileRun{}));
    if (auto durable = make_group_durable(); !durable) return durable;
  }
  if (!bundles.empty()) {
    switch (run_->shared->wait_for_bundles(bundles, kWaitSlice)) {
      case BundleWait::AllReady: break;
      case BundleWait::Cancelled: return fail_cancelled(kWorkerCancelled);
      // The download stage's failure is the run's; this file only ends.
      case BundleWait::DownloadsFailed: return bundle_failure(fail_stopped(kAssemblyStopped));
    }
  }
  switch (run_->turns.wait_turn(position, run_->shared->cancel(), *run_->stop)) {
    case TurnWait::Go: return success();
    case TurnWait::Cancelled: return fail_cancelled(kWorkerCancelled);
    case TurnWait::Stopped: return fail_stopped(kAssemblyStopped);
  }
  return success();
}

// The file's folder, created when missing: every part a real directory of the
// edition, so a linked folder never sends the file elsewhere.
Result<std::shared_ptr<const platform::Directory>> AssemblyWorker::parent_dir_of(const FileTask& task) {
  std::string_view folder = folder_and_name(task.spec.path).first;
  if (folder.empty()) return run_->edition;
  if (!open_folder_ || open_folder_path_ != folder) {
    open_folder_.reset();
    auto made = run_->edition->create_directories(folder);
    if (!made) {
      return fail(fmt::format("Failed to create directory {}: {}",
                              display_path(fs::path(task.target).parent_path().native()), made.error()));
    }
    open_folder_ = std::make_shared<const platform::Directory>(std::move(*made));
    open_folder_path_.assign(folder);
  }
  return open_folder_;
}

Result<void> AssemblyWorker::write_local_chunks(const FileTask& task, platform::PositionedWriter& out) {
  for (const auto& local : entry_of(run_->plan.local_chunks, task.index)) {
    if (auto copied = copy_local_chunk(task, local, out); !copied) return copied;
  }
  return success();
}

Result<void> AssemblyWorker::copy_local_chunk(const FileTask& task, const LocalChunk& local,
                                              platform::PositionedWriter& out) {
  const std::string& source_path = local.source_path;
  auto reader = source_readers_.find(source_path);
  if (reader == source_readers_.end()) {
    auto opened = run_->sources.open(source_path);
    if (!opened) {
      return source_failure(source_path, fmt::format("Failed to open source file {}: {}", source_path, opened.error()));
    }
    reader = source_readers_.emplace(source_path, std::move(*opened)).first;
  }
  if (local.source_offset < 0) {
    return source_failure(source_path, fmt::format("Failed to seek in source file {}: negative offset {}",
                                                   source_path, local.source_offset));
  }
  if (auto sought = out.seek(local.chunk.offset); !sought) {
    return fail(fmt::format("Failed to seek in output file {}: {}", task.spec.path, sought.error()));
  }
  written_hash_.seek(local.chunk.offset);
  // Copied in pieces, so a large chunk needs no buffer of its full length.
  std::vector<std::uint8_t> piece(std::min<std::uint64_t>(local.chunk.length, kCopyPieceBytes));
  for (std::uint64_t copied = 0; copied < local.chunk.length;) {
    std::span<std::uint8_t> into(piece.data(), std::min<std::uint64_t>(piece.size(), local.chunk.length - copied));
    if (auto read = reader->second->read_exact(local.source_offset + static_cast<std::int64_t>(copied), into); !read) {
      return source_failure(source_path,
                            fmt::format("Failed to read chunk from source file {}: {}", source_path, read.error()));
    }
    if (auto written = out.write(into); !written) {
      return fail(fmt::format("Failed to write chunk to file {}: {}", task.spec.path, written.error()));
    }
    written_hash_.add(into);
    copied += into.size();
  }
  run_->counters->assembled_bytes.fetch_add(local.chunk.length);
  return success();
}

Result<void> AssemblyWorker::write_bundle_chunks(const FileTask& task, platform::PositionedWriter& out) {
  for (const auto& chunk : entry_of(run_->plan.download_chunks, task.index)) {
    if (auto written = write_bundle_chunk(task, chunk, out); !written) return written;
  }
  return success();
}

Result<std::shared_ptr<const BundleMapping>> AssemblyWorker::bundle_mapping(const BundleId& id) {
  return run_->shared->mapping_for(id, [&]() -> Result<std::shared_ptr<const BundleMapping>> {
    // Deleted as damaged by another worker, which reports the failure: this
    // file only stops, with no text of its own to mislead.
    if (run_->was_discarded(id)) return bundle_failure(fail_stopped(kAssemblyStopped));
    if (!run_->bundles) return fail(fmt::format("Failed to open bundle {} for mmap: {}", id, run_->bundles.error()));
    auto mapped = platform::MappedFile::map(*run_->bundles, bundle_file_name(id));
    if (auto* failure = std::get_if<platform::MapFailure>(&mapped)) {
      if (run_->was_discarded(id)) return bundle_failure(fail_stopped(kAssemblyStopped));
      if (failure->step == platform::MapStep::Open) {
        return fail(fmt::format("Failed to open bundle {} for mmap: {}", id, failure->error));
      }
      return fail(fmt::format("Failed to mmap bundle {}: {}", id, failure->error));
    }
    auto file = std::move(std::get<std::unique_ptr<platform::MappedFile>>(mapped));
    return std::shared_ptr<const BundleMapping>(std::make_shared<MappedBundle>(std::move(file)));
  });
}

// A bundle whose bytes cannot hold the chunk it should is damaged (or the
// wrong file).
Error AssemblyWorker::damaged_bundle(const BundleId& id, std::string text) {
  run_->discard(id);
  return bundle_failure(fail(std::move(text)));
}

// A file built from them failed its hash check: any of its bundles may hold
// wrong bytes of the right length, which no other check sees. Deleting them
// all makes the next run fetch them again instead of failing the same way.
void AssemblyWorker::discard_bundles_of(const FileTask& task) {
  for (const auto& id : entry_of(run_->plan.file_bundles, task.index)) run_->discard(id);
}

// A source that cannot give the bytes its records promise (gone, or cut short
// since planning looked) fails this file once; its records go with it, so the
// next run takes those chunks from bundles instead of failing the same way.
Error AssemblyWorker::source_failure(const std::string& source_path, std::string text) {
  forget_sources({&source_path, 1});
  return fail(std::move(text));
}

// A failure to forget is not reported: the file fails with its own text
// anyway, and the next run at worst fails once more the same way.
void AssemblyWorker::forget_sources(std::span<const std::string> source_paths) {
  std::lock_guard lock(run_->shared->db_write_lock());
  (void)forget_recorded_paths(db_, source_paths);
}

// A file copied partly from local files failed its hash check: any of them
// may have been edited in place (the same size, other bytes), which no other
// check sees. Forgetting them all makes the next run rebuild them and take
// their chunks from bundles, instead of failing on the same bytes for ever.
void AssemblyWorker::forget_sources_of(const FileTask& task) {
  std::vector<std::string> source_paths;
  for (const auto& local : entry_of(run_->plan.local_chunks, task.index)) {
    if (std::find(source_paths.begin(), source_paths.end(), local.source_path) == source_paths.end()) {
      source_paths.push_back(local.source_path);
    }
  }
  if (!source_paths.empty()) forget_sources(source_paths);
}

Result<void> AssemblyWorker::write_bundle_chunk(const FileTask& task, const ChunkSpec& chunk,
                                                platform::PositionedWriter& out) {
  const BundleId& id = chunk.bundle_crc;
  auto mapping = bundle_mapping(id);
  if (!mapping) return std::move(mapping).take_error();
  std::span<const std::uint8_t> bundle = (*mapping)->bytes();
  std::uint64_t end = chunk.bundle_offset + chunk.length_in_bundle;
  bool overflows = end < chunk.bundle_offset;
  if (overflows || end > bundle.size()) {
    return damaged_bundle(id, fmt::format("Bundle {} chunk range invalid: {} > {}", id,
                                          range_end_text(chunk.bundle_offset, chunk.length_in_bundle),
                                          bundle.size()));
  }
  if (auto sought = out.seek(chunk.offset); !sought) {
    return fail(fmt::format("Failed to seek in output file {}: {}", task.spec.path, sought.error()));
  }
  written_hash_.seek(chunk.offset);
  auto frames = bundle.subspan(chunk.bundle_offset, chunk.length_in_bundle);
  auto failure = decoder_.decode(frames, chunk.length, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    if (auto written = out.write(piece); !written) return written;
    written_hash_.add(piece);
    return success();
  });
  if (failure) {
    switch (failure->fault) {
      case ChunkDecodeFault::Corrupt:
        return damaged_bundle(id, fmt::format("Failed to decompress chunk: {} (bundle {}, file {})", failure->error,
                                              id, task.spec.path));
      case ChunkDecodeFault::SizeMismatch:
        return damaged_bundle(id, fmt::format("Decompressed chunk size mismatch: {} != {}", failure->decoded_size,
                                              chunk.length));
      case ChunkDecodeFault::Sink:
        return fail(fmt::format("Failed to write chunk to file {}: {}", task.spec.path, failure->error));
    }
  }
  run_->counters->assembled_bytes.fetch_add(chunk.length);
  return success();
}

Result<void> AssemblyWorker::finish_tmp(const FileTask& task, platform::PositionedWriter& out, bool sync) {
  if (auto flushed = out.flush(); !flushed) {
    return fail(fmt::format("Failed to flush file {}: {}", task.spec.path, flushed.error()));
  }
  // On disk before it is renamed and recorded: game.db's records must never
  // claim bytes that a power loss could still take away. Measured on ext4
  // (bench/assembly): +0.3 ms per small file and about +1.2 ms per MiB,
  // mostly hidden behind the downloads that assembly overlaps. Small files
  // skip it: their group is flushed at once before it is recorded.
  if (sync) {
    if (auto synced = out.sync_data(); !synced) {
      return fail(fmt::format("Failed to flush file {}: {}", task.spec.path, synced.error()));
    }
  }
  if (auto closed = out.close(); !closed) {
    return fail(fmt::format("Failed to flush file {}: {}", task.spec.path, closed.error()));
  }
  return success();
}

Result<void> AssemblyWorker::verify_hash(const FileTask& task, const platform::Directory& folder,
                                         std::string_view tmp_name) {
  const std::string& expected = task.spec.file_hash;
  if (expected.empty()) return success();
  // Read back only when the bytes did not go out front to back.
  std::optional<std::string> written = written_hash_.whole_file(task.size);
  auto hash = written ? Result<std::string>(std::move(*written)) : hash_file_xxh3(task.target + kTempFileSuffix);
  if (!hash) return fail(fmt::format("Failed to hash assembled {}: {}", task.spec.path, hash.error()));
  if (*hash == expected) return success();
  (void)folder.remove_file(tmp_name);
  discard_bundles_of(task);
  forget_sources_of(task);
  Error mismatch = fail(fmt::format("Assembled file hash mismatch for {} (expected {}, got {})", task.spec.path,
                                    expected, *hash));
  // Built from local files alone, it says nothing about any bundle.
  if (entry_of(run_->plan.file_bundles, task.index).empty()) return mismatch;
  return bundle_failure(std::move(mismatch));
}

// The old records go first, in a commit of their own: should the process end
// between the rename and the new records, no record claims the old bytes of a
// file that already holds the new ones, and the next run rebuilds it.
// The rename is then made durable before the new record is written: that
// commit is not synced, yet the system may write the log's pages out at any
// moment, and on a log that overwrites its own earlier frames (after each
// checkpoint) they are on the disk at once, while the new name waits for the
// next journal commit. A record that got there first would claim the new
// bytes for a file that still holds the old ones, and no later run would
// rewrite it. One more journal commit per large file: about +0.3 ms for 1 MiB
// and +1 ms for 16 MiB on ext4 (bench/assembly).
Result<void> AssemblyWorker::put_in_place(const FileTask& task, const platform::Directory& folder) {
  {
    std::lock_guard lock(run_->shared->db_write_lock());
    if (auto forgotten = forget_recorded_content(db_, task.spec); !forgotten) return forgotten;
  }
  // A link at the target is replaced itself, like any file there.
  auto placed = run_->sources.replace(task.spec.path, [&] { return rename_into_place(folder, task); });
  if (!placed) return placed;
  if (auto synced = folder.sync(); !synced) {
    return fail(fmt::format("Failed to flush the folder of {}: {}", task.spec.path, synced.error()));
  }
  return success();
}

Result<void> AssemblyWorker::record(const FileTask& task) {
  std::lock_guard lock(run_->shared->db_write_lock());
  return record_assembled_file(db_, task.spec, task.size);
}

void AssemblyWorker::release_bundles(const FileTask& task) {
  std::lock_guard lock(run_->remaining_mutex);
  for (const auto& id : entry_of(run_->plan.file_bundles, task.index)) {
    auto count = run_->remaining_files.find(id);
    if (count == run_->remaining_files.end() || count->second == 0) continue;
    if (--count->second != 0) continue;
    run_->shared->drop_mapping(id);
    if (run_->bundles) (void)run_->bundles->remove_file(bundle_file_name(id));
    console::out(fmt::format("    [Worker {}] Deleted bundle {} (last file completed)", index_, short_bundle_id(id)));
  }
}

// Opening game.db (which sets the journal mode) while another worker opens
// it or commits meets their locks and waits for them, a few seconds at most.
// Opening under the write lock keeps the workers' opens apart from each
// other and from their transactions, so none waits at all.
Result<GameDb> open_worker_db(AssemblyRun& run) {
  std::lock_guard lock(run.shared->db_write_lock());
  return open_game_db(run.game_dir + "/" + kGameDbFileName);
}

// Closing a connection briefly takes a lock on the database file (SQLite
// checks whether it is the last connection), which another worker's open
// would meet in the same way; so connections close under the write lock as
// they open, on every way out of the worker.
class WorkerDbCloser {
 public:
  WorkerDbCloser(AssemblyRun& run, std::optional<GameDb>& db) : run_(run), db_(db) {}
  WorkerDbCloser(const WorkerDbCloser&) = delete;
  WorkerDbCloser& operator=(const WorkerDbCloser&) = delete;
  ~WorkerDbCloser() {
    std::lock_guard lock(run_.shared->db_write_lock());
    db_.reset();
  }

 private:
  AssemblyRun& run_;
  std::optional<GameDb>& db_;
};

Result<void> assemble_until_done(const std::shared_ptr<AssemblyRun>& run, std::size_t index) {
  auto opened = open_worker_db(*run);
  if (!opened) return std::move(opened).take_error();
  std::optional<GameDb> db(std::move(*opened));
  WorkerDbCloser closer(*run, db);
  AssemblyWorker worker(run, index, *db);
  Result<void> ended = worker.run_until_done();
  // A worker ended by a failure stops the others at their next file;
  // stopping is not a failure of its own and leaves the stop flag as it is.
  if (!ended && ended.error_kind() == ErrorKind::Failed) run->stop->store(true);
  return worker.outcome(std::move(ended));
}

// A run that found a damaged bundle cannot trust the other bundles of the
// files it gave up on: no file built from them was checked, and the same
// fault may lie in them (a large file spans many bundles, and only the first
// damaged one is met). They go too, so that the next run fetches them again
// instead of failing on them one run at a time. Without damage (a download
// that failed for good) they stay for the next run.
void delete_unchecked_bundles(AssemblyRun& run) {
  if (!run.any_discarded.load()) return;
  std::lock_guard lock(run.given_up_mutex);
  for (std::size_t position : run.given_up) {
    for (const auto& id : entry_of(run.plan.file_bundles, run.plan.files[position].index)) {
      if (!run.was_discarded(id)) run.discard(id);
    }
  }
}

// `count` workers are done, or will never start; the last one of the stage
// cleans up after a damaged bundle, when no worker uses a bundle any more.
void leave(AssemblyRun& run, std::size_t count) {
  if (run.workers_running.fetch_sub(count) == count) delete_unchecked_bundles(run);
}

Result<void> run_worker(const std::shared_ptr<AssemblyRun>& run, std::size_t index) {
  Result<void> result = success();
  try {
    result = assemble_until_done(run, index);
  } catch (...) {
    run->stop->store(true);
    leave(*run, 1);
    throw;  // the worker group reports it as a panicked worker
  }
  leave(*run, 1);
  return result;
}

// The first worker, in start order, that failed decides; workers that only
// stopped because of another failure are passed over. A worker that failed
// without stopping the others (a damaged bundle) is not the end of the
// stage: the others finish their files first, so every damaged bundle is met.
Result<void> join_assembly_workers(WorkerGroup& workers, std::size_t first, std::size_t count,
                                   const std::atomic<bool>& stop) {
  std::optional<Error> failure;
  bool stopped = false;
  for (std::size_t i = 0; i < count; ++i) {
    WorkerReport report = workers.join(first + i);
    switch (report.end) {
      case WorkerEnd::Succeeded: break;
      case WorkerEnd::Stopped: stopped = true; break;
      case WorkerEnd::Panicked: return fail(fmt::format("Assembly worker {} panicked", i));
      case WorkerEnd::Cancelled: return fail_cancelled(operation_cancelled_error());
      case WorkerEnd::Failed:
        if (!failure) failure = fail(fmt::format("Assembly worker {} failed: {}", i, report.error));
        break;
    }
    if (failure && stop.load()) return *failure;
  }
  if (failure) return *failure;
  if (stopped) return fail_stopped(kAssemblyStopped);
  return success();
}

}  // namespace

Result<void> run_assembly_stage(PatchPlan plan, const std::string& game_dir,
                                const std::string& bundles_dir,
                                std::shared_ptr<SharedBundleState> shared,
                                std::shared_ptr<PipelineCounters> counters, std::size_t worker_count,
                                WorkerGroup& workers, std::shared_ptr<std::atomic<bool>> stop) {
  console::out("\n=== Phase 3: File Assembly (Parallel Pipeline) ===");
  auto start = std::chrono::steady_clock::now();
  if (plan.files.empty()) {
    console::out("No files to assemble!");
    return success();
  }
  const std::size_t n = plan.files.size();
  console::out(fmt::format("Starting {} assembly workers for {} files...", worker_count, n));

  auto edition = platform::Directory::open(game_dir);
  if (!edition) return fail(fmt::format("Failed to open game directory {}: {}", display_path(game_dir), edition.error()));
  auto run = std::make_shared<AssemblyRun>(std::move(plan), game_dir, std::move(*edition),
                                          platform::Directory::open_real(bundles_dir));
  run->shared = std::move(shared);
  run->counters = std::move(counters);
  run->stop = std::move(stop);

  const std::size_t first = workers.size();
  run->workers_running.store(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto started = workers.start([run, i] { return run_worker(run, i); });
    if (!started) {
      run->stop->store(true);
      leave(*run, worker_count - i);
      return fail(fmt::format("Failed to start assembly worker {}: {}", i, started.error()));
    }
  }
  if (auto joined = join_assembly_workers(workers, first, worker_count, *run->stop); !joined) return joined;

  std::uint64_t files_done = run->counters->files_done.load();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console::out(fmt::format("Assembled {} files in {:.2f}s ({:.2f} files/sec)", files_done, seconds,
                           seconds > 0 ? static_cast<double>(files_done) / seconds : 0.0));
  return success();
}

}  // namespace qvl
