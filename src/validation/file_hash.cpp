#include "validation/file_hash.h"

#include <fmt/format.h>
#include <xxhash.h>
#if defined(__x86_64__)
// The library's plain entry points are built for baseline x86-64; these pick
// the widest vector unit the processor has (AVX2 on most), which hashes a
// cached file about a fifth faster here.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "common/console.h"
#include "common/text.h"
#include "platform/directory.h"

namespace qvl {

namespace {

// Small enough that each block is still in the processor's cache when it is
// hashed after the read has copied it in.
constexpr std::size_t kHashBlockBytes = 128 * 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct HashStateFree {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

std::string hash_text(XXH128_hash_t digest) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, digest);
  std::string text;
  text.reserve(32);
  for (unsigned char byte : canonical.digest) text += fmt::format("{:02x}", byte);
  return text;
}

}  // namespace

struct FileHashStream::State {
  // Allocated by the library so that it is aligned as the vector code needs.
  std::unique_ptr<XXH3_state_t, HashStateFree> xxh3{XXH3_createState()};
};

std::optional<FileHashStream> FileHashStream::create() {
  auto state = std::unique_ptr<State>(new (std::nothrow) State);
  if (!state || !state->xxh3 || XXH3_128bits_reset(state->xxh3.get()) != XXH_OK) return std::nullopt;
  return FileHashStream(std::move(state));
}

FileHashStream::FileHashStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileHashStream::~FileHashStream() = default;
FileHashStream::FileHashStream(FileHashStream&&) noexcept = default;
FileHashStream& FileHashStream::operator=(FileHashStream&&) noexcept = default;

void FileHashStream::restart() { XXH3_128bits_reset(state_->xxh3.get()); }

void FileHashStream::update(std::span<const std::uint8_t> bytes) {
  XXH3_128bits_update(state_->xxh3.get(), bytes.data(), bytes.size());
}

std::string FileHashStream::text() const { return hash_text(XXH3_128bits_digest(state_->xxh3.get())); }

std::variant<std::string, FileHashFailure> compute_file_hash(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return FileHashFailure{true, os_error_text(errno)};
  auto hash = FileHashStream::create();
  if (!hash) return FileHashFailure{false, os_error_text(ENOMEM)};
  std::vector<std::uint8_t> block(kHashBlockBytes);
  for (;;) {
    std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
    if (got > 0) hash->update({block.data(), got});
    if (got < block.size()) {
      if (std::ferror(file.get())) return FileHashFailure{false, os_error_text(errno)};
      break;
    }
  }
  return hash->text();
}

Result<std::string> hash_file_xxh3(const std::string& path) {
  auto hashed = compute_file_hash(path);
  if (auto* hash = std::get_if<std::string>(&hashed)) return std::move(*hash);
  const auto& failure = std::get<FileHashFailure>(hashed);
  return fail(fmt::format("Failed to {} file {}: {}", failure.at_open ? "open" : "read", path,
                          failure.io_error));
}

void purge_file(const std::string& game_dir, const std::string& relative) {
  console::out(fmt::format("Purging file {}", display_path(game_dir + "/" + relative)));
  auto edition = platform::Directory::open(game_dir);
  if (!edition) return;
  (void)edition->remove_file(relative);  // a directory at the path stays
}

}  // namespace qvl
