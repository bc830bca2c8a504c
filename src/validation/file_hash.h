// The file hash of the patcher: XXH3-128 (seed 0) over a whole file, as 32
// lowercase hex digits, high 64 bits first. Files are streamed in large
// blocks, so memory stays flat whatever their size. Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/result.h"

namespace qvl {

// Why a file could not be hashed: at opening or while reading, with the
// system's error text.
struct FileHashFailure {
  bool at_open = false;
  std::string io_error;
};

std::variant<std::string, FileHashFailure> compute_file_hash(const std::string& path);

// The file hash of bytes fed in order, for a caller that holds a file's
// bytes anyway (the one who writes it) and need not read it back. One
// thread at a time.
class FileHashStream {
 public:
  // A stream with nothing fed yet; none when the system has no memory for
  // the hash state.
  static std::optional<FileHashStream> create();
  ~FileHashStream();
  FileHashStream(FileHashStream&&) noexcept;
  FileHashStream& operator=(FileHashStream&&) noexcept;

  // Forgets everything fed so far: one stream serves file after file.
  void restart();
  void update(std::span<const std::uint8_t> bytes);
  // The hash of everything fed so far, as compute_file_hash gives it.
  std::string text() const;

 private:
  struct State;
  explicit FileHashStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The file hash text, or "Failed to open file <path>: <error>" /
// "Failed to read file <path>: <error>".
Result<std::string> hash_file_xxh3(const std::string& path);

// Prints "Purging file <game_dir>/<relative>", then removes what lies there
// as a file (a symbolic link itself, never its target). The file is reached
// beneath `game_dir` without following links, so a linked folder on the way
// never leads the deletion elsewhere. Failures are ignored.
void purge_file(const std::string& game_dir, const std::string& relative);

}  // namespace qvl
