// Packing in three steps: list the tree, cut every file into chunks that go
// compressed into bundles (closing each bundle as it fills), then write the
// manifest and apply any requested damage to what is on disk.
#include "support/packer/packer.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>

#include "common/json.h"
#include "support/packer/files.h"
#include "support/packer/hash_text.h"

namespace qvl::packer {
namespace {

namespace fs = std::filesystem;

// TreePacker reads a file piece by piece, feeds each piece to the file's hasher, and either reuses
// a known place for it or sends it through FrameCompressor to BundleWriter, which answers with a
// ChunkPlace. A place names its bundle by index, because the id is a hash of the whole bundle and
// exists only once that bundle is closed. So finish() must close the last bundle before
// manifest_json turns indexes into ids. Faults come after that, and the manifest is written last
// so that it carries the damaged values.
struct ChunkEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string crc;
  std::size_t bundle_index = 0;  // becomes `bundle_crc` once every bundle is closed
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
};

struct FileEntry {
  std::string path;
  std::string file_hash;
  std::vector<ChunkEntry> chunks;
};

// Where a chunk's compressed bytes lie. It is kept apart from ChunkEntry so that a repeated chunk
// can take over the place of the first copy while keeping its own offset in its own file.
struct ChunkPlace {
  std::size_t bundle_index = 0;
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
};

// Compresses a chunk as one or more whole zstd frames laid end to end.
class FrameCompressor {
 public:
  explicit FrameCompressor(int level) : context_(ZSTD_createCCtx()) {
    ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, level);
  }

  Result<std::string> compress(std::string_view chunk, std::uint32_t frames) {
    // At least one frame, and no more frames than bytes, so no part of a non-empty chunk is empty.
    const std::uint64_t frame_count = std::clamp<std::uint64_t>(frames, 1, std::max<std::size_t>(chunk.size(), 1));
    // Rounded up, so the last part may be shorter and there may be fewer frames than asked for. 10
    // bytes in 4 frames gives parts of 3, 3, 3 and 1; 5 bytes in 4 frames gives only 2, 2 and 1.
    const std::size_t part_size = (chunk.size() + frame_count - 1) / frame_count;
    std::string out;
    // The out.empty() test makes an empty chunk still yield one frame. part_size is 0 then, but
    // the loop ends because that frame has a header and out is no longer empty.
    for (std::size_t start = 0; start < chunk.size() || out.empty(); start += part_size) {
      auto frame = compress_frame(chunk.substr(start, part_size));
      if (!frame) return std::move(frame).take_error();
      out += *frame;
    }
    return out;
  }

 private:
  Result<std::string> compress_frame(std::string_view part) {
    // compressBound is the worst case for one frame, so the output fits in a single call; the
    // string is cut to the written size afterwards.
    std::string frame(ZSTD_compressBound(part.size()), '\0');
    // compress2 starts a new frame on each call and keeps the level set in the constructor, so one
    // context serves every chunk.
    const std::size_t written =
        ZSTD_compress2(context_.get(), frame.data(), frame.size(), part.data(), part.size());
    if (ZSTD_isError(written)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(written)));
    frame.resize(written);
    return frame;
  }

  struct ContextDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::unique_ptr<ZSTD_CCtx, ContextDeleter> context_;
};

// Fills bundles one after another. A bundle's id is the file hash text of its
// bytes, so equal bundles share one file and one id.
class BundleWriter {
 public:
  BundleWriter(fs::path bundles_dir, std::uint64_t target_size)
      : bundles_dir_(std::move(bundles_dir)), target_size_(target_size) {}

  Result<ChunkPlace> add(std::string_view compressed) {
    // The bundle closes before the chunk that would overflow it, so a chunk never spans two
    // bundles. With a target of 16 and 10 bytes open, 6 more still fit, while 7 more start a new
    // bundle. The empty() test lets a chunk larger than the target have a bundle of its own.
    if (!open_bytes_.empty() && open_bytes_.size() + compressed.size() > target_size_) {
      if (auto closed = close(); !closed) return std::move(closed).take_error();
    }
    // The place must be taken before the append, while the size of the open bundle is still the
    // chunk's offset.
    ChunkPlace place{index_of_open_bundle_, open_bytes_.size(), compressed.size()};
    open_bytes_ += compressed;
    return place;
  }

  Result<void> close() {
    // Nothing is open when no chunk was stored, for example in a tree of empty files; no bundle is
    // written then.
    if (open_bytes_.empty()) return success();
    std::string id = file_hash_text(open_bytes_);
    // A bundle equal to an earlier one is neither written nor counted again, but it still gets an
    // entry in ids_by_index_ below.
    if (written_ids_.insert(id).second) {
      auto written = write_file(bundles_dir_ / (id + kBundleSuffix), open_bytes_);
      if (!written) return written;
      unique_ids_.push_back(id);
      unique_bytes_ += open_bytes_.size();
    }
    // Runs for duplicates too, because chunks refer to bundles by position. index_of_open_bundle_
    // has to stay equal to the size of this vector.
    ids_by_index_.push_back(std::move(id));
    open_bytes_.clear();
    ++index_of_open_bundle_;
    return success();
  }

  const std::vector<std::string>& ids_by_index() const { return ids_by_index_; }
  const std::vector<std::string>& unique_ids() const { return unique_ids_; }
  std::uint64_t unique_bytes() const { return unique_bytes_; }

 private:
  fs::path bundles_dir_;
  std::uint64_t target_size_;
  std::string open_bytes_;
  std::size_t index_of_open_bundle_ = 0;
  std::vector<std::string> ids_by_index_;
  std::vector<std::string> unique_ids_;
  std::set<std::string> written_ids_;
  std::uint64_t unique_bytes_ = 0;
};

// Carries the state that spans files: the open bundle, the places of stored chunks and the running
// report. It holds the options by reference, so they must outlive it.
class TreePacker {
 public:
  TreePacker(const PackOptions& options, const fs::path& bundles_dir)
      : options_(options), compressor_(options.level), bundles_(bundles_dir, options.bundle_size) {}

  Result<FileEntry> pack_file(const fs::path& root, const std::string& relative_path) {
    std::ifstream in(root / relative_path, std::ios::binary);
    if (!in) return fail(fmt::format("Failed to open {}", relative_path));
    FileEntry entry{relative_path, {}, {}};
    FileHasher hasher;
    std::string buffer(options_.chunk_size, '\0');
    // Another round is reached only after a full chunk, so the step is always chunk_size. With a
    // chunk size of 4, a 10-byte file gives pieces at 0, 4 and 8, the last 2 bytes long; an 8-byte
    // file gives two pieces and then an empty read that ends the loop.
    for (std::uint64_t offset = 0;; offset += buffer.size()) {
      in.read(buffer.data(), static_cast<std::streamsize>(options_.chunk_size));
      buffer.resize(static_cast<std::size_t>(in.gcount()));
      if (buffer.empty()) break;
      hasher.update(buffer);
      auto chunk = pack_chunk(buffer, offset);
      if (!chunk) return std::move(chunk).take_error();
      entry.chunks.push_back(std::move(*chunk));
      report_.raw_bytes += buffer.size();
      // A short read means the end of the file. Leaving here also matters for memory: the buffer
      // has just shrunk, and another read of chunk_size bytes would run past its end.
      if (buffer.size() < options_.chunk_size) break;
    }
    // Reaching the end of the file sets failbit, so only badbit tells a real read error from a
    // normal finish.
    if (in.bad()) return fail(fmt::format("Failed to read {}", relative_path));
    entry.file_hash = hasher.finish();
    ++report_.files;
    report_.chunks += entry.chunks.size();
    return entry;
  }

  Result<void> finish() { return bundles_.close(); }
  const BundleWriter& bundles() const { return bundles_; }
  PackReport& report() { return report_; }

 private:
  Result<ChunkEntry> pack_chunk(std::string_view bytes, std::uint64_t offset) {
    ChunkEntry chunk{offset, bytes.size(), chunk_crc_text(bytes), 0, 0, 0};
    // The crc is taken over the uncompressed bytes, so a repeat is found before any time is spent
    // compressing it.
    const auto key = std::make_pair(chunk.crc, chunk.length);
    // With dedupe off the lookup result is ignored and each repeat is compressed and stored again.
    if (auto known = places_.find(key); options_.dedupe && known != places_.end()) {
      set_place(chunk, known->second);
      return chunk;
    }
    auto compressed = compressor_.compress(bytes, options_.frames_per_chunk);
    if (!compressed) return std::move(compressed).take_error();
    auto place = bundles_.add(*compressed);
    if (!place) return std::move(place).take_error();
    places_.emplace(key, *place);
    // Counted only when bytes went into a bundle, so the gap between this and report_.chunks is
    // the number of reused chunks.
    ++report_.stored_chunks;
    set_place(chunk, *place);
    return chunk;
  }

  static void set_place(ChunkEntry& chunk, const ChunkPlace& place) {
    chunk.bundle_index = place.bundle_index;
    chunk.bundle_offset = place.bundle_offset;
    chunk.length_in_bundle = place.length_in_bundle;
  }

  const PackOptions& options_;
  FrameCompressor compressor_;
  BundleWriter bundles_;
  std::map<std::pair<std::string, std::uint64_t>, ChunkPlace> places_;
  PackReport report_;
};

// Keys in the order the patcher's manifest format lists them.
Json manifest_json(const std::vector<FileEntry>& files, const std::vector<std::string>& bundle_ids,
                   bool with_file_hash) {
  Json entries = Json::array();
  for (const auto& file : files) {
    Json entry{{"path", file.path}};
    if (with_file_hash) entry["file_hash"] = file.file_hash;
    Json chunks = Json::array();
    for (const auto& chunk : file.chunks) {
      // at() needs the chunk's bundle to be closed; an index of a bundle still open has no id yet
      // and would throw.
      chunks.push_back(Json{{"offset", chunk.offset},
                            {"length", chunk.length},
                            {"crc", chunk.crc},
                            {"bundle_offset", chunk.bundle_offset},
                            {"length_in_bundle", chunk.length_in_bundle},
                            {"bundle_crc", bundle_ids.at(chunk.bundle_index)}});
    }
    entry["chunks"] = std::move(chunks);
    entries.push_back(std::move(entry));
  }
  return Json{{"manifest", std::move(entries)}};
}

// Files without chunks are passed over, since there is no first chunk to damage. With chunk counts
// 0, 2, 0, 1, target 1 is the fourth file. The pointer leads into `files`, which must not grow
// while it is in use.
Result<FileEntry*> fault_target(std::vector<FileEntry>& files, std::size_t target) {
  std::size_t seen = 0;
  for (auto& file : files) {
    if (file.chunks.empty()) continue;
    if (seen++ == target) return &file;
  }
  return fail(fmt::format("No file with chunks at fault target {} ({} such files)", target, seen));
}

// Works on the entry in memory only, so it must run before the manifest text is made. The entry
// needs at least one chunk, which fault_target guarantees.
void damage_manifest_entry(FileEntry& file, const PackFaults& faults) {
  if (faults.length_off_by_one) file.chunks.front().length += 1;
  // Swaps the last digit for one that surely differs: '0' becomes '1', anything else becomes '0'.
  if (faults.wrong_file_hash) file.file_hash.back() = file.file_hash.back() == '0' ? '1' : '0';
  if (faults.uppercase_file_hash) {
    // An all-digit hash has no capitals; force one letter so the text differs.
    std::transform(file.file_hash.begin(), file.file_hash.end(), file.file_hash.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (file.file_hash.find_first_of("ABCDEF") == std::string::npos) file.file_hash.back() = 'A';
  }
}

// The order lets faults be combined: overwriting and truncating need the file to exist, so removal
// comes last. With dedupe the bundle may also hold chunks of other files, and these suffer too.
Result<void> damage_bundle(const fs::path& bundle_path, const ChunkEntry& chunk, const PackFaults& faults) {
  std::error_code error;
  if (faults.corrupt_frame) {
    // Opening with both in and out keeps the existing content; out alone would empty the file.
    std::fstream io(bundle_path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(chunk.bundle_offset));
    io.write("QVL!", 4);  // no longer the zstd frame magic
    if (!io) return fail(fmt::format("Failed to corrupt {}", bundle_path.string()));
  }
  if (faults.truncate_bundle) {
    // Cuts off the chunk's last byte and everything stored behind it. A chunk at 100 with length
    // 50 leaves a file of 149 bytes.
    fs::resize_file(bundle_path, chunk.bundle_offset + chunk.length_in_bundle - 1, error);
    if (error) return fail(fmt::format("Failed to truncate {}: {}", bundle_path.string(), error.message()));
  }
  if (faults.missing_bundle && !fs::remove(bundle_path, error))
    return fail(fmt::format("Failed to remove {}", bundle_path.string()));
  return success();
}

}  // namespace

Result<PackReport> pack_directory(const fs::path& source_dir, const fs::path& out_dir,
                                  const PackOptions& options) {
  // A chunk size of 0 would make every read come back empty, and files with content would be
  // recorded as having none.
  if (options.chunk_size == 0 || options.bundle_size == 0 || options.frames_per_chunk == 0)
    return fail("chunk size, bundle size and frames per chunk must be above 0");
  auto paths = list_relative_files(source_dir);
  if (!paths) return std::move(paths).take_error();
  // The source is listed before the output folders are checked. out_dir is checked before
  // bundles_dir, which lies inside it and would make it non-empty.
  const fs::path bundles_dir = out_dir / kBundlesDirName;
  if (auto ready = require_empty_dir(out_dir); !ready) return std::move(ready).take_error();
  if (auto ready = require_empty_dir(bundles_dir); !ready) return std::move(ready).take_error();

  TreePacker packer(options, bundles_dir);
  std::vector<FileEntry> files;
  for (const auto& path : *paths) {
    auto entry = packer.pack_file(source_dir, path);
    if (!entry) return std::move(entry).take_error();
    files.push_back(std::move(*entry));
  }
  // Closes the last, partly filled bundle; without this its chunks would have no id to look up.
  if (auto closed = packer.finish(); !closed) return std::move(closed).take_error();
  const auto& ids = packer.bundles().ids_by_index();

  if (options.faults.any()) {
    auto target = fault_target(files, options.faults.target_file);
    if (!target) return std::move(target).take_error();
    const ChunkEntry first_chunk = (*target)->chunks.front();
    auto damaged = damage_bundle(bundles_dir / (ids.at(first_chunk.bundle_index) + kBundleSuffix),
                                 first_chunk, options.faults);
    if (!damaged) return std::move(damaged).take_error();
    damage_manifest_entry(**target, options.faults);
  }

  const std::string manifest_text = manifest_json(files, ids, options.with_file_hash).dump(1) + "\n";
  if (auto written = write_file(out_dir / kManifestFileName, manifest_text); !written) return std::move(written).take_error();

  // Only the counters are moved out; the bundle totals below are still read from the packer, and
  // they describe the bundles as first written, before any fault.
  PackReport report = std::move(packer.report());
  report.bundle_ids = packer.bundles().unique_ids();
  report.bundles = report.bundle_ids.size();
  report.bundle_bytes = packer.bundles().unique_bytes();
  return report;
}

}  // namespace qvl::packer
