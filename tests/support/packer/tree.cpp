// Tree generation and mutation. Every random draw comes from one seeded
// generator in a fixed order (or from a seed derived from a file's name), so
// the bytes depend on the options alone.
#include "support/packer/tree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "support/packer/files.h"
#include "support/packer/prng.h"

namespace qvl::packer {
namespace {

namespace fs = std::filesystem;

// Writes synthetic file trees and makes changed copies of them. generate_tree first plans every
// path, size and kind with one generator and then writes each file from a seed made of the tree
// seed and its path. mutate_tree copies a tree, then removes files, changes chunks and adds files,
// all driven by one generator in that order. Reordering the draws, or adding one, changes the
// output for the same seed. Both refuse an output folder that is not empty.
constexpr std::size_t kWriteBlock = 1u << 20;

// Text-like bytes: words from a small fixed vocabulary, so zstd finds
// repeats the way it does in game scripts and configuration files.
class TextSource {
 public:
  explicit TextSource(std::uint64_t seed) : prng_(seed) {}

  void fill(char* out, std::size_t size) {
    while (size > 0) {
      // Left-over text stays in pending_ between calls, so the stream is the same however callers
      // split it into blocks.
      if (pending_.empty()) refill();
      const std::size_t take = std::min(size, pending_.size());
      std::copy_n(pending_.data(), take, out);
      pending_.erase(0, take);
      out += take;
      size -= take;
    }
  }

 private:
  // Each word uses a single draw, whose bits choose the word, the separator and an optional
  // number. A draw of 0 gives "quorvale", a newline and then "0". The number has no separator
  // behind it, so the next word follows directly.
  void refill() {
    static constexpr std::array<const char*, 32> kWords = {
        "quorvale", "mesh",    "texture", "shader", "sound",  "level",  "actor",  "spawn",
        "vertex",   "normal",  "light",   "shadow", "player", "weapon", "armor",  "quest",
        "dialog",   "trigger", "volume",  "portal", "camera", "script", "entity", "frame",
        "bone",     "anim",    "cloth",   "water",  "fog",    "sky",    "terrain", "grass"};
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t draw = prng_.next();
      // The mask covers exactly the 32 entries of kWords; a list of another length needs another
      // way to choose.
      pending_ += kWords[draw & 31];
      pending_ += (draw >> 5) % 11 == 0 ? '\n' : ' ';
      if ((draw >> 9) % 7 == 0) pending_ += fmt::format("{}", (draw >> 16) % 1000);
    }
  }

  Prng prng_;
  std::string pending_;
};

// Works in blocks of at most kWriteBlock, so large files don't have to fit in memory. With size 0
// the loop is skipped, yet opening the stream has already created the empty file.
Result<void> write_generated_file(const fs::path& path, std::uint64_t size, bool compressible,
                                  std::uint64_t seed) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(fmt::format("Failed to create {}: {}", path.parent_path().string(), error.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Prng random_bytes(seed);
  TextSource text_bytes(seed);
  std::string block;
  // Testing `out` stops the loop at the first failed write instead of generating the rest for
  // nothing.
  for (std::uint64_t left = size; left > 0 && out;) {
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteBlock)));
    if (compressible) text_bytes.fill(block.data(), block.size());
    else random_bytes.fill(block.data(), block.size());
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    left -= block.size();
  }
  // Closing flushes the last bytes, so the check has to come after it to notice a full disk.
  out.close();
  if (!out) return fail(fmt::format("Failed to write {}", path.string()));
  return success();
}

struct PlannedFile {
  std::string path;
  std::uint64_t size = 0;
  bool compressible = false;
};

// Takes two draws per file, whatever the sizes and the fraction are. So changing the compressible
// fraction alone leaves every size as it was, while changing a count shifts the draws of the
// classes planned after it.
void plan_class(std::vector<PlannedFile>& plan, Prng& prng, const FileClass& file_class,
                double compressible_fraction, std::uint32_t folders, const char* folder_pattern,
                const char* name_pattern) {
  for (std::uint32_t i = 0; i < file_class.count; ++i) {
    PlannedFile file;
    // Raises the upper end to the lower one when it is smaller, as Prng::between needs high >=
    // low.
    file.size = prng.between(file_class.min_size, std::max(file_class.min_size, file_class.max_size));
    file.compressible = prng.chance(compressible_fraction);
    // Deals files out to folders in turn; with 8 folders, small file 10 goes to
    // small/group_2/small_0010.txt. A pattern without a placeholder ignores the folder number, and
    // a folder count of 0 is treated as 1 to avoid dividing by zero.
    file.path = fmt::format(fmt::runtime(folder_pattern), i % std::max<std::uint32_t>(folders, 1)) + "/" + fmt::format(fmt::runtime(name_pattern), i);
    plan.push_back(std::move(file));
  }
}

// Picks count distinct values of [0, total) (a partial shuffle), sorted.
std::vector<std::uint64_t> pick_distinct(Prng& prng, std::uint64_t total, std::uint64_t count) {
  std::vector<std::uint64_t> values(total);
  for (std::uint64_t i = 0; i < total; ++i) values[i] = i;
  // Asking for more than exist picks them all. With a total of 0 the loop below does not run, so
  // total - 1 never wraps.
  count = std::min(count, total);
  // Each swap draws from position i onwards, so values already picked can't come up again. For 2
  // of 5, draws of 3 and 3 give 3,1,2,0,4 and then 3,0,2,1,4, which leaves {0, 3} once cut and
  // sorted.
  for (std::uint64_t i = 0; i < count; ++i) std::swap(values[i], values[prng.between(i, total - 1)]);
  values.resize(count);
  // Callers depend on the order: change_chunks walks its files only forwards, and mutate_tree uses
  // binary search.
  std::sort(values.begin(), values.end());
  return values;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::error_code error;
    fs::create_directories((to / path).parent_path(), error);
    if (!error) fs::copy_file(from / path, to / path, error);
    if (error) return fail(fmt::format("Failed to copy {}: {}", path, error.message()));
  }
  return success();
}

// Changes a short run of bytes inside the chunk, each byte XORed with a
// non-zero value, so the chunk is certain to differ from before.
Result<void> change_chunk(const fs::path& file, std::uint64_t chunk_start, std::uint64_t chunk_length,
                          Prng& prng) {
  const std::uint64_t run = std::min<std::uint64_t>(chunk_length, 64);
  // Keeps the run inside the chunk, so no neighbour is altered. A 20-byte chunk has a run of 20
  // and can only start at chunk_start.
  const std::uint64_t at = chunk_start + prng.between(0, chunk_length - run);
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes(run, '\0');
  io.seekg(static_cast<std::streamoff>(at));
  io.read(bytes.data(), static_cast<std::streamsize>(run));
  // Setting the lowest bit makes the mask non-zero even after it is cut down to one byte.
  for (char& byte : bytes) byte = static_cast<char>(byte ^ static_cast<char>(prng.next() | 1));
  // A file stream needs a seek between reading and writing, and the read has moved the position
  // past the run. If the read came up short, the stream has failed and the check below reports it.
  io.seekp(static_cast<std::streamoff>(at));
  io.write(bytes.data(), static_cast<std::streamsize>(run));
  io.close();
  if (!io) return fail(fmt::format("Failed to change {}", file.string()));
  return success();
}

struct ChunkedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t first_chunk = 0;  // position of its first chunk among all chunks
};

// Numbers the chunks of all files in one sequence. With a chunk size of 4, sizes 10, 0 and 4 get
// first chunks 0, 3 and 3, and the total is 4. chunk_size must not be 0, which mutate_tree checks
// first.
Result<std::vector<ChunkedFile>> chunk_layout(const fs::path& dir, const std::vector<std::string>& paths,
                                              std::uint64_t chunk_size, std::uint64_t& total) {
  std::vector<ChunkedFile> layout;
  total = 0;
  for (const auto& path : paths) {
    std::error_code error;
    const std::uint64_t size = fs::file_size(dir / path, error);
    if (error) return fail(fmt::format("Failed to read the size of {}: {}", path, error.message()));
    layout.push_back({path, size, total});
    total += (size + chunk_size - 1) / chunk_size;
  }
  return layout;
}

Result<std::vector<ChangedChunk>> change_chunks(const fs::path& dir, const std::vector<std::string>& kept,
                                                const MutateOptions& options, Prng& prng,
                                                std::uint64_t& chunks_total) {
  auto layout = chunk_layout(dir, kept, options.chunk_size, chunks_total);
  if (!layout) return std::move(layout).take_error();
  // Rounds to the nearest whole chunk, halves upwards: 0.25 of 10 chunks is 2.5 and changes 3.
  // Small trees with a small fraction may therefore change nothing.
  const double wanted = std::round(std::clamp(options.changed_chunk_fraction, 0.0, 1.0) *
                                   static_cast<double>(chunks_total));
  std::vector<ChangedChunk> changed;
  auto file = layout->begin();
  // The numbers are ascending, so one forward pass over the files is enough. The inner loop also
  // steps over empty files, which own no chunk, and it can't run off the end because each number
  // is below chunks_total.
  for (std::uint64_t global : pick_distinct(prng, chunks_total, static_cast<std::uint64_t>(wanted))) {
    while (global >= file->first_chunk + (file->size + options.chunk_size - 1) / options.chunk_size) ++file;
    const std::uint64_t index = global - file->first_chunk;
    const std::uint64_t start = index * options.chunk_size;
    // The last chunk of a file ends with the file, so it may be shorter than chunk_size.
    const std::uint64_t length = std::min(options.chunk_size, file->size - start);
    if (auto done = change_chunk(dir / file->path, start, length, prng); !done) return std::move(done).take_error();
    changed.push_back({file->path, index});
  }
  return changed;
}

// `taken` must be sorted for the binary search. The counter is left at the returned number, so the
// caller has to advance it or it would get the same name again.
std::string unused_added_path(const std::vector<std::string>& taken, std::uint32_t& counter) {
  for (;; ++counter) {
    std::string candidate = fmt::format("added/added_{:04}.bin", counter);
    if (!std::binary_search(taken.begin(), taken.end(), candidate)) return candidate;
  }
}

// A tree with `scale` times the 1 GiB mix of large, medium and small files.
TreeOptions scaled_edition(std::uint32_t scale) {
  TreeOptions options;
  // At scale 1 the average is about 2 x 288 MiB + 48 x 8.5 MiB + 1000 x 34 KiB, or roughly 1017
  // MiB. Only the counts grow with the scale; the size ranges and the 16 folders stay.
  options.large = {2 * scale, 256u << 20, 320u << 20};
  options.medium = {48 * scale, 1u << 20, 16u << 20};
  options.small = {1000 * scale, 4u << 10, 64u << 10};
  options.empty_files = 2;
  options.folders = 16;
  return options;
}

TreeOptions many_small_files(std::uint32_t count) {
  TreeOptions options;
  options.large = {0, 0, 0};
  options.medium = {0, 0, 0};
  options.small = {count, 4u << 10, 8u << 10};
  options.empty_files = 0;
  // About 1000 files per folder, so 5000 files use 5 folders, and never fewer than one.
  options.folders = std::max<std::uint32_t>(count / 1000, 1);
  return options;
}

}  // namespace

// Fields that a preset doesn't set, such as the seed, keep their TreeOptions defaults. An unknown
// name gives nullopt, leaving the message to the caller.
std::optional<TreeOptions> tree_preset(std::string_view name) {
  if (name == "smoke") {
    TreeOptions options;
    options.large = {1, 32u << 20, 48u << 20};
    options.medium = {20, 1u << 20, 4u << 20};
    options.small = {300, 4u << 10, 64u << 10};
    options.empty_files = 2;
    options.folders = 8;
    return options;
  }
  if (name == "1g") return scaled_edition(1);
  if (name == "2g") return scaled_edition(2);
  if (name == "4g") return scaled_edition(4);
  if (name == "many-small") return many_small_files(100000);
  if (name == "many-small-smoke") return many_small_files(5000);
  return std::nullopt;
}

Result<TreeReport> generate_tree(const fs::path& dir, const TreeOptions& options) {
  if (auto ready = require_empty_dir(dir); !ready) return std::move(ready).take_error();
  Prng prng(options.seed);
  std::vector<PlannedFile> plan;
  const double fraction = options.compressible_fraction;
  const std::uint32_t folders = options.folders;
  // The order of these four calls is part of the output, since they share one generator.
  plan_class(plan, prng, options.large, fraction, folders, "large", "large_{:03}.pak");
  plan_class(plan, prng, options.medium, fraction, folders, "medium/group_{}", "medium_{:03}.dat");
  plan_class(plan, prng, options.small, fraction, folders, "small/group_{}", "small_{:04}.txt");
  plan_class(plan, prng, FileClass{options.empty_files, 0, 0}, fraction, folders, "empty", "empty_{:02}.cfg");

  TreeReport report;
  for (const auto& file : plan) {
    // The content seed comes from the path and not from `prng`, so a file's bytes don't depend on
    // how many files precede it.
    auto written = write_generated_file(dir / file.path, file.size, file.compressible,
                                        derive_seed(options.seed, file.path));
    if (!written) return std::move(written).take_error();
    report.paths.push_back(file.path);
    report.bytes += file.size;
  }
  // The plan runs class by class, so the paths are not in name order until sorted.
  std::sort(report.paths.begin(), report.paths.end());
  return report;
}

Result<MutateReport> mutate_tree(const fs::path& v1_dir, const fs::path& v2_dir, const MutateOptions& options) {
  if (options.chunk_size == 0) return fail("chunk size must be above 0");
  auto v1_paths = list_relative_files(v1_dir);
  if (!v1_paths) return std::move(v1_paths).take_error();
  if (auto ready = require_empty_dir(v2_dir); !ready) return std::move(ready).take_error();
  // Everything is copied first and the later steps touch only v2_dir, so the first version stays
  // as it was.
  if (auto copied = copy_tree(v1_dir, v2_dir, *v1_paths); !copied) return std::move(copied).take_error();

  Prng prng(options.seed);
  MutateReport report;
  std::vector<std::string> kept;
  // Drawn before any chunk is picked, so changing the number of removed files also changes which
  // chunks are altered.
  const auto removed_positions = pick_distinct(prng, v1_paths->size(), options.removed_files);
  for (std::size_t i = 0; i < v1_paths->size(); ++i) {
    const std::string& path = (*v1_paths)[i];
    if (!std::binary_search(removed_positions.begin(), removed_positions.end(), i)) {
      kept.push_back(path);
      continue;
    }
    std::error_code error;
    fs::remove(v2_dir / path, error);
    if (error) return fail(fmt::format("Failed to remove {}: {}", path, error.message()));
    report.removed.push_back(path);
  }

  // Runs on the kept files only, so removed and added files count neither towards the chunk total
  // nor towards the changed fraction.
  auto changed = change_chunks(v2_dir, kept, options, prng, report.chunks_total);
  if (!changed) return std::move(changed).take_error();
  report.changed_chunks = std::move(*changed);

  std::uint32_t name_counter = 0;
  for (std::uint32_t i = 0; i < options.added_files; ++i) {
    // Checks against the full first version, including files just removed, so an added file never
    // reappears under a removed name and looks like a change.
    std::string path = unused_added_path(*v1_paths, name_counter);
    ++name_counter;
    const std::uint64_t size =
        prng.between(options.added_min_size, std::max(options.added_min_size, options.added_max_size));
    const bool compressible = prng.chance(0.5);
    auto written = write_generated_file(v2_dir / path, size, compressible, derive_seed(options.seed, path));
    if (!written) return std::move(written).take_error();
    report.added.push_back(std::move(path));
  }
  return report;
}

}  // namespace qvl::packer
