#include "patcher/planning.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/console.h"
#include "common/text.h"
#include "patcher/download_stage.h"
#include "platform/directory.h"
#include "platform/file_probe.h"

namespace qvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBanner = "========================================";
constexpr std::string_view kBundleSuffix = ".bin";

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes / 1'048'576; }

std::uint64_t chunk_length_sum(const FileSpec& file) {
  std::uint64_t size = 0;
  for (const auto& chunk : file.chunks) size += chunk.length;
  return size;
}

std::uint64_t total_size_of(const std::vector<FileSpec>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) total += chunk_length_sum(file);
  return total;
}

bool is_valid_unicode(const std::string& name) {
  return simdjson::validate_utf8(name.data(), name.size());
}

// The recorded crc list (by offset) equals the manifest's chunks sorted by
// offset, stable for equal offsets.
bool crc_lists_match(const std::vector<ChunkSpec>& manifest_chunks, std::span<const std::string_view> stored) {
  if (stored.size() != manifest_chunks.size()) return false;
  if (manifest_chunks.size() == 1) return manifest_chunks.front().crc == stored.front();
  std::vector<const ChunkSpec*> by_offset;
  by_offset.reserve(manifest_chunks.size());
  for (const auto& chunk : manifest_chunks) by_offset.push_back(&chunk);
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [](const ChunkSpec* a, const ChunkSpec* b) { return a->offset < b->offset; });
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (by_offset[i]->crc != stored[i]) return false;
  }
  return true;
}

// An error testing the target other than its absence (access denied, a loop of
// links) only makes the file one that needs work.
bool is_up_to_date(const RecordedCrcLists& recorded, platform::FileKindProbe& probe, const FileSpec& file,
                   const std::string& target) {
  if (!probe.is_existing_non_directory(target)) return false;
  auto stored = recorded.find(file.path);
  return stored && crc_lists_match(file.chunks, *stored);
}

// The recorded files that chunks may be copied from. game.db only says what a
// file held when it was written: a player may have deleted or edited it since,
// or a repair may have been stopped between deleting it and forgetting it. A
// chunk is copied only from a regular file, reached without links, that
// opens for reading and reaches past the chunk's end; any other chunk comes
// from its bundle, so a lost source never fails every run. Each file is
// looked at once, when a chunk first names it.
class LocalSourceCheck {
 public:
  explicit LocalSourceCheck(const platform::Directory& edition) : edition_(edition) {}

  // `path` is a text of the chunk index, which outlives this check.
  bool holds(std::string_view path, std::int64_t offset, std::uint64_t length) {
    auto [source, added] = sources_.try_emplace(path);
    if (added) source->second.size = edition_.readable_file_size(path);
    std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
    bool holds_chunk = source->second.size && offset >= 0 && end >= length && end <= *source->second.size;
    if (!holds_chunk && !source->second.refused) {
      source->second.refused = true;
      refused_count_ += 1;
    }
    return holds_chunk;
  }
  std::uint64_t refused_count() const { return refused_count_; }

 private:
  struct Source {
    std::optional<std::uint64_t> size;  // none: not a readable regular file
    bool refused = false;               // some chunk of it was not taken
  };
  const platform::Directory& edition_;
  std::unordered_map<std::string_view, Source> sources_;
  std::uint64_t refused_count_ = 0;
};

// Working values of the analysis that are not part of the plan.
struct Analysis {
  PatchPlan plan;
  std::unordered_map<BundleId, std::uint64_t> bundle_size_estimates;  // keys: the needed bundles
  std::uint64_t local_chunk_count = 0;
  std::uint64_t download_chunk_count = 0;
};

template <class T>
void append_once(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void take_from_bundle(Analysis& analysis, const ChunkSpec& chunk, ManifestPosition position,
                      std::vector<BundleId>& file_bundles) {
  analysis.download_chunk_count += 1;
  const BundleId& bundle = chunk.bundle_crc;
  std::uint64_t end = chunk.bundle_offset + chunk.length_in_bundle;
  auto [estimate, added] = analysis.bundle_size_estimates.try_emplace(bundle, end);
  if (!added) estimate->second = std::max(estimate->second, end);
  // Files are analysed in manifest order, so a position already listed for
  // this bundle is the last one: searching the whole list (thousands of
  // small files per bundle) made planning quadratic.
  std::vector<ManifestPosition>& positions = analysis.plan.bundle_files[bundle];
  if (positions.empty() || positions.back() != position) positions.push_back(position);
  append_once(file_bundles, bundle);
}

void plan_file_chunks(Analysis& analysis, const ChunkIndex& index, LocalSourceCheck& sources,
                      const FileSpec& file, const std::string& target, ManifestPosition position) {
  std::vector<LocalChunk> local_chunks;
  std::vector<ChunkSpec> download_chunks;
  std::vector<BundleId> file_bundles;
  for (const auto& chunk : file.chunks) {
    if (!index.empty()) {
      auto found = index.find(ChunkKey{chunk.crc, static_cast<std::int64_t>(chunk.length)});
      if (found != index.end() && sources.holds(found->second.path, found->second.offset, chunk.length)) {
        local_chunks.push_back({chunk, found->second.offset, found->second.path});
        analysis.local_chunk_count += 1;
        continue;
      }
    }
    download_chunks.push_back(chunk);
    take_from_bundle(analysis, chunk, position, file_bundles);
  }
  PatchPlan& plan = analysis.plan;
  plan.local_chunks[position] = std::move(local_chunks);
  plan.download_chunks[position] = std::move(download_chunks);
  plan.file_bundles[position] = std::move(file_bundles);
  plan.files.push_back({file, target, position, chunk_length_sum(file)});
}

void analyse_files(Analysis& analysis, const std::vector<FileSpec>& files, const RecordedCrcLists& recorded,
                   const ChunkIndex& index, LocalSourceCheck& sources, const std::string& game_dir) {
  platform::FileKindProbe probe;
  for (std::size_t position = 0; position < files.size(); ++position) {
    const FileSpec& file = files[position];
    std::string target = game_dir + "/" + file.path;
    if (is_up_to_date(recorded, probe, file, target)) continue;
    plan_file_chunks(analysis, index, sources, file, target, position);
  }
}

// The bundle id a name in the bundles directory stands for: the name with
// every trailing ".bin" removed; none for names not ending with ".bin".
std::optional<BundleId> bundle_id_of(std::string name) {
  if (!name.ends_with(kBundleSuffix)) return std::nullopt;
  while (name.ends_with(kBundleSuffix)) name.resize(name.size() - kBundleSuffix.size());
  return name;
}

// Why a bundle file left by an earlier run cannot be reused, if it cannot: it
// must be a regular file (links are not followed) that opens for reading and
// holds every byte the plan reads from it.
std::optional<std::string> unusable_cached_bundle(const platform::Directory& bundles, const BundleId& id,
                                                  std::uint64_t needed_size) {
  auto size = bundles.readable_file_size(id + std::string(kBundleSuffix));
  if (!size) return "not a readable file";
  if (*size < needed_size) return fmt::format("{} bytes, short of the {} needed", *size, needed_size);
  return std::nullopt;
}

// Resume: needed bundles already on disk become cached unless unusable (they
// are then downloaded again, replacing the file); other bundle files are
// stale and deleted. Returns the stale ids.
std::vector<BundleId> resume_and_clean_bundles(Analysis& analysis, const platform::Directory& bundles) {
  std::vector<BundleId> stale;
  auto names = bundles.entry_names();
  if (!names) return stale;
  std::unordered_set<BundleId> judged;
  for (std::string& name : *names) {
    if (!is_valid_unicode(name)) continue;
    auto id = bundle_id_of(std::move(name));
    if (!id || !judged.insert(*id).second) continue;
    auto needed = analysis.bundle_size_estimates.find(*id);
    if (needed == analysis.bundle_size_estimates.end()) {
      stale.push_back(*id);
    } else if (auto unusable = unusable_cached_bundle(bundles, *id, needed->second)) {
      console::out(fmt::format("  Bundle {} left by an earlier run is unusable ({}); downloading it again",
                               short_bundle_id(*id), *unusable));
    } else {
      analysis.plan.cached_bundles.insert(*id);
    }
  }
  if (!stale.empty()) {
    console::out(fmt::format("Cleaning up {} stale bundle files from previous attempts...", stale.size()));
    for (const auto& id : stale) (void)bundles.remove_file(id + std::string(kBundleSuffix));
  }
  return stale;
}

void split_needed_bundles(Analysis& analysis) {
  PatchPlan& plan = analysis.plan;
  for (const auto& [id, estimate] : analysis.bundle_size_estimates) {
    if (plan.cached_bundles.contains(id)) continue;
    plan.bundles_to_download.insert(id);
    plan.download_bytes += estimate;
  }
  for (const auto& [id, positions] : plan.bundle_files) plan.bundle_refcount[id] = positions.size();
  plan.bundle_sizes = analysis.bundle_size_estimates;
}

void print_analysis(const Analysis& analysis, std::size_t manifest_files, double seconds) {
  const PatchPlan& plan = analysis.plan;
  console::out(fmt::format("Analyzed {} files in {:.2f}s", manifest_files, seconds));
  console::out(fmt::format("  Files to process: {}", plan.files.size()));
  console::out(fmt::format("  Files up-to-date: {}", manifest_files - plan.files.size()));
  console::out(fmt::format("  Local chunks (dedup): {}", analysis.local_chunk_count));
  console::out(fmt::format("  Download chunks: {}", analysis.download_chunk_count));
  console::out(fmt::format("  Unique bundles needed: {}", analysis.bundle_size_estimates.size()));
}

void print_resume_status(const PatchPlan& plan, std::size_t stale_count) {
  console::out("\nResume Status:");
  console::out(fmt::format("  Bundles already cached: {}", plan.cached_bundles.size()));
  console::out(fmt::format("  Bundles to download: {} ({} MB)", plan.bundles_to_download.size(),
                           mebibytes(plan.download_bytes)));
  if (stale_count > 0) console::out(fmt::format("  Stale bundles cleaned: {}", stale_count));
}

void print_start_banner(std::uint64_t total_size, std::size_t file_count) {
  console::out(kBanner);
  console::out("PATCH DOWNLOAD STARTED (BUNDLE-CENTRIC MODE)");
  console::out(fmt::format("  Total size to process: {} MB ({} files)", mebibytes(total_size), file_count));
  console::out(kBanner);
}

GameState first_processing_state(const PatchPlan& plan, std::uint64_t total_size) {
  DownloadProgress download{0, plan.download_bytes, 0, 0.0};
  AssemblyProgress assembly{0, plan.files.size(), 0, total_size};
  return Patching{Processing{download, assembly}};
}

// ".bundles" as a real directory of the edition, created when missing. It is
// the patcher's own: a link planted in its place is removed (never what it
// points to) and the directory made, so no bundle is written elsewhere.
Result<platform::Directory> open_bundles_directory(const platform::Directory& edition) {
  auto bundles = edition.create_directories(kBundlesDirName);
  if (!bundles && edition.remove_link(kBundlesDirName)) bundles = edition.create_directories(kBundlesDirName);
  return bundles;
}

void purge_tmp_files_in(const fs::path& dir, std::uint64_t& count) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return;
  for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
    if (error) break;
    // The entry's kind comes from the directory listing where the file system
    // gives it, so the walk costs no stat per file.
    std::error_code kind_error;
    if (entry->is_symlink(kind_error) || kind_error) continue;
    const bool is_directory = entry->is_directory(kind_error);
    if (kind_error) continue;
    if (is_directory) {
      purge_tmp_files_in(entry->path(), count);
      continue;
    }
    std::string name = entry->path().filename().string();
    if (!is_valid_unicode(name) || !name.ends_with(kTempFileSuffix)) continue;
    std::error_code remove_error;
    if (fs::remove(entry->path(), remove_error) && !remove_error) count += 1;
  }
}

}  // namespace

void purge_stale_tmp_files(const std::string& dir, std::uint64_t& count) {
  purge_tmp_files_in(fs::path(dir), count);
}

Result<PlanningOutcome> plan_patch(const std::vector<FileSpec>& files, GameDb& db,
                                   const std::string& game_dir, AppHandle& app,
                                   const CancelFlag& cancel) {
  const std::uint64_t total_size = total_size_of(files);
  std::uint64_t stale_tmp_files = 0;
  purge_stale_tmp_files(game_dir, stale_tmp_files);
  if (stale_tmp_files > 0) {
    console::out(fmt::format("Removed {} stale .qvl_tmp file(s) before patching", stale_tmp_files));
  }
  print_start_banner(total_size, files.size());

  const std::string bundles_dir = game_dir + "/" + kBundlesDirName;
  auto edition = platform::Directory::open(game_dir);
  auto bundles = edition ? open_bundles_directory(*edition) : std::move(edition).take_error();
  if (!bundles) {
    return fail(fmt::format("Failed to create bundles directory {}: {}", display_path(bundles_dir), bundles.error()));
  }
  // One snapshot for both reads, so the index and the lists agree.
  std::optional<ReadSnapshot> snapshot(std::in_place, db);
  auto index = load_chunk_index(db);
  if (!index) return fail(fmt::format("Failed to load chunk index: {}", index.error()));
  console::out(fmt::format("Loaded chunk index: {} existing chunks available for deduplication\n", index->size()));
  set_game_state(app, Patching{Scanning{PlanningWork{}}});

  console::out("\n=== Phase 1: Bundle Analysis with Resume & Cleanup ===");
  auto analysis_start = std::chrono::steady_clock::now();
  // Every file's records in one read instead of two queries per file.
  auto recorded = load_recorded_crc_lists(db);
  if (!recorded) return fail(fmt::format("Failed to read recorded files from game database: {}", recorded.error()));
  snapshot.reset();
  Analysis analysis;
  LocalSourceCheck sources(*edition);
  analyse_files(analysis, files, *recorded, *index, sources, game_dir);
  print_analysis(analysis, files.size(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - analysis_start).count());
  if (sources.refused_count() > 0) {
    console::out(fmt::format("  Recorded files not reused (missing or changed on disk): {}", sources.refused_count()));
  }

  std::vector<BundleId> stale_bundles = resume_and_clean_bundles(analysis, *bundles);
  split_needed_bundles(analysis);
  print_resume_status(analysis.plan, stale_bundles.size());

  if (cancel->load()) {
    console::out("Operation cancelled during analysis");
    return PlanningOutcome{PlanningCancelled{}};
  }
  set_game_state(app, first_processing_state(analysis.plan, total_size));
  console::out("\n=== Starting Parallel Pipeline: Downloads + Assembly ===");
  return PlanningOutcome{PlannedPatch{std::move(analysis.plan), total_size, bundles_dir}};
}

}  // namespace qvl
