/*
 * Reads a packed edition back from disk and rebuilds its files in memory, so that tests can
 * compare them with what was packed. `read_edition` parses manifest.json and handles the entries
 * in order; for each chunk a range is cut from its bundle, decompressed and put at the chunk's
 * offset. One bundle cache serves the whole run. Bad bundles, sizes and hashes come back as a
 * failed Result, whereas malformed JSON or a missing member throws from nlohmann::json.
 */
#include "packer/edition_reader.h"

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>
#include <zstd.h>

namespace qvl::packer_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The input may be several zstd frames back to back; their contents are joined in order. Each
// frame must declare its content size, because the output is grown by that much before
// decompressing into it.
Result<std::string> decompress_frames(const std::string& compressed) {
  std::string out;
  std::size_t at = 0;
  while (at < compressed.size()) {
    const char* frame = compressed.data() + at;
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, compressed.size() - at);
    if (ZSTD_isError(frame_size)) return fail(fmt::format("decompress: {}", ZSTD_getErrorName(frame_size)));
    const unsigned long long content_size = ZSTD_getFrameContentSize(frame, frame_size);
    if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR)
      return fail("decompress: frame without a content size");
    const std::size_t start = out.size();
    out.resize(start + content_size);
    const std::size_t written = ZSTD_decompress(out.data() + start, content_size, frame, frame_size);
    if (ZSTD_isError(written)) return fail(fmt::format("decompress: {}", ZSTD_getErrorName(written)));
    at += frame_size;
  }
  return out;
}

// Keeps every bundle it has read whole in memory, so chunks and files that share a bundle cost one
// disk read.
class BundleCache {
 public:
  explicit BundleCache(fs::path dir) : dir_(std::move(dir)) {}

  Result<std::string> range(const std::string& id, std::uint64_t offset, std::uint64_t length) {
    auto found = bundles_.find(id);
    if (found == bundles_.end()) {
      const fs::path path = dir_ / (id + ".bin");
      // Checked first because `read_whole_file` gives an empty string for a file it cannot open.
      if (!fs::exists(path)) return fail("missing bundle " + id);
      found = bundles_.emplace(id, read_whole_file(path)).first;
    }
    if (offset + length > found->second.size())
      return fail(fmt::format("range invalid: {} > {}", offset + length, found->second.size()));
    return found->second.substr(offset, length);
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> bundles_;
};

Result<ReadFile> read_file_entry(const json& entry, BundleCache& bundles) {
  ReadFile file;
  file.path = entry.at("path").get<std::string>();
  if (entry.contains("file_hash")) file.file_hash = entry.at("file_hash").get<std::string>();
  std::uint64_t size = 0;
  for (const auto& chunk : entry.at("chunks")) size += chunk.at("length").get<std::uint64_t>();
  // Sized up front so chunks can arrive in any order: lengths 10 at offset 65536 and 65536 at
  // offset 0 make 65546 bytes.
  file.bytes.assign(size, '\0');
  for (const auto& chunk : entry.at("chunks")) {
    auto compressed = bundles.range(chunk.at("bundle_crc").get<std::string>(),
                                    chunk.at("bundle_offset").get<std::uint64_t>(),
                                    chunk.at("length_in_bundle").get<std::uint64_t>());
    if (!compressed) return fail(file.path + ": " + compressed.error());
    auto plain = decompress_frames(*compressed);
    if (!plain) return fail(file.path + ": " + plain.error());
    const auto length = chunk.at("length").get<std::uint64_t>();
    // `replace` below swaps exactly `length` bytes; a plain text of another size would shift
    // everything behind it.
    if (plain->size() != length) return fail(fmt::format("{}: size mismatch: {} != {}", file.path, plain->size(), length));
    file.bytes.replace(chunk.at("offset").get<std::uint64_t>(), length, *plain);
  }
  if (!file.file_hash.empty() && file.file_hash != xxh3_128_text(file.bytes))
    return fail(file.path + ": hash mismatch");
  return file;
}

}  // namespace

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The canonical form has a fixed byte order, so the 32 lowercase hex digits are the same on every
// machine.
std::string xxh3_128_text(const std::string& bytes) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  std::string text;
  for (unsigned char byte : canonical.digest) text += fmt::format("{:02x}", byte);
  return text;
}

// Steps from frame to frame without decompressing; empty input counts as 0 frames.
Result<std::size_t> count_frames(const std::string& compressed) {
  std::size_t frames = 0;
  for (std::size_t at = 0; at < compressed.size(); ++frames) {
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(compressed.data() + at, compressed.size() - at);
    if (ZSTD_isError(frame_size)) return fail(ZSTD_getErrorName(frame_size));
    at += frame_size;
  }
  return frames;
}

Result<std::vector<ReadFile>> read_edition(const fs::path& out_dir) {
  const json manifest = json::parse(read_whole_file(out_dir / "manifest.json"));
  BundleCache bundles(out_dir / "chunks");
  std::vector<ReadFile> files;
  for (const auto& entry : manifest.at("manifest")) {
    auto file = read_file_entry(entry, bundles);
    // The first file that fails ends the read, and the files already rebuilt are dropped.
    if (!file) return std::move(file).take_error();
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace qvl::packer_test
