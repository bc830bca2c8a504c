// Decoding one chunk of a content bundle: the chunk's bytes are one or more
// whole zstd frames (no dictionary) whose output must be exactly the chunk's
// declared length. Output is handed out in pieces and never exceeds that
// length, so a hostile frame cannot inflate into memory. A ChunkDecoder is
// used by one thread at a time (each assembly worker owns one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace qvl {

// Why a chunk could not be decoded; the assembly stage words each kind.
enum class ChunkDecodeFault {
  Corrupt,       // the decompressor failed, or the data ends inside a frame
  SizeMismatch,  // the frames decode to another size than the declared length
  Sink,          // the receiver of the output failed (its error is kept)
};

struct ChunkDecodeFailure {
  ChunkDecodeFault fault = ChunkDecodeFault::Corrupt;
  std::string error;               // the decompressor's or the sink's text
  std::uint64_t decoded_size = 0;  // for SizeMismatch: what the frames hold
};

class ChunkDecoder {
 public:
  // Receives consecutive pieces of the decoded chunk.
  using Sink = std::function<Result<void>(std::span<const std::uint8_t> piece)>;

  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes `frames` and feeds the output to `sink`; succeeds only when the
  // output is exactly `length` bytes. When the frames hold more, decoding
  // stops at `length` + 1 bytes and decoded_size is the size the frames
  // declare, or at least `length` + 1 when they declare none.
  std::optional<ChunkDecodeFailure> decode(std::span<const std::uint8_t> frames, std::uint64_t length,
                                           const Sink& sink);

 private:
  struct Free {
    void operator()(ZSTD_DCtx* context) const;
  };
  std::unique_ptr<ZSTD_DCtx, Free> context_;
  std::vector<std::uint8_t> piece_;
};

}  // namespace qvl
