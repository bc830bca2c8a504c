/*
 * Streams a chunk's zstd frames through one reused context and one fixed piece buffer, handing
 * each filled piece to the sink. The sink may therefore already hold bytes when a later frame
 * proves corrupt or the total size wrong; only an empty return value confirms the chunk. The sizes
 * that frames declare serve to report an oversize, not to detect it.
 */
#include "patcher/assembly_chunk.h"

#include <zstd.h>

#include <algorithm>

namespace qvl {

namespace {

constexpr std::size_t kPieceBytes = 128 * 1024;
constexpr const char* kTruncatedFrame = "Data ends inside a zstd frame";

// The sum of the content sizes the frames declare, when every frame declares one.
std::optional<std::uint64_t> declared_size(std::span<const std::uint8_t> frames) {
  std::uint64_t total = 0;
  while (!frames.empty()) {
    unsigned long long size = ZSTD_getFrameContentSize(frames.data(), frames.size());
    std::size_t frame_bytes = ZSTD_findFrameCompressedSize(frames.data(), frames.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    if (ZSTD_isError(frame_bytes) || frame_bytes == 0 || frame_bytes > frames.size()) return std::nullopt;
    if (total + size < total) return std::nullopt;
    total += size;
    frames = frames.subspan(frame_bytes);
  }
  return total;
}

// Called once more than `length` bytes have come out, so the result is at least `length` + 1. For
// a length of 100, frames declaring 60 and 70 give 130; if either declares none, the result is
// 101.
ChunkDecodeFailure oversize_failure(std::span<const std::uint8_t> frames, std::uint64_t length) {
  std::uint64_t at_least = length + 1;
  std::uint64_t size = std::max(declared_size(frames).value_or(at_least), at_least);
  return {ChunkDecodeFault::SizeMismatch, {}, size};
}

}  // namespace

void ChunkDecoder::Free::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }

ChunkDecoder::ChunkDecoder() : context_(ZSTD_createDCtx()), piece_(kPieceBytes) {}

ChunkDecoder::~ChunkDecoder() = default;

std::optional<ChunkDecodeFailure> ChunkDecoder::decode(std::span<const std::uint8_t> frames,
                                                       std::uint64_t length, const Sink& sink) {
  if (!context_) return ChunkDecodeFailure{ChunkDecodeFault::Corrupt, "Allocation failure", 0};
  // An earlier decode may have returned in the middle of a frame, and its leftover state must not
  // reach this chunk.
  ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
  ZSTD_inBuffer input{frames.data(), frames.size(), 0};
  std::uint64_t produced = 0;
  std::size_t pending = 0;  // what the last call says is left of the current frame
  while (input.pos < input.size || pending != 0) {
    // One byte beyond the declared length is room enough to see an oversize.
    std::uint64_t room = length + 1 - produced;
    ZSTD_outBuffer output{piece_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, piece_.size())), 0};
    std::size_t before = input.pos;
    pending = ZSTD_decompressStream(context_.get(), &output, &input);
    if (ZSTD_isError(pending)) return ChunkDecodeFailure{ChunkDecodeFault::Corrupt, ZSTD_getErrorName(pending), 0};
    produced += output.pos;
    // Tested before the sink is called, so the piece that passes `length` is not handed out.
    if (produced > length) return oversize_failure(frames, length);
    if (output.pos > 0) {
      if (auto taken = sink({piece_.data(), output.pos}); !taken) {
        return ChunkDecodeFailure{ChunkDecodeFault::Sink, taken.error(), 0};
      }
    }
    bool stalled = output.pos == 0 && input.pos == before;
    // With all input consumed and no progress, the frame can't finish; without this exit the loop
    // would spin on `pending`.
    if (stalled && input.pos == input.size && pending != 0) {
      return ChunkDecodeFailure{ChunkDecodeFault::Corrupt, kTruncatedFrame, 0};
    }
  }
  // Empty `frames` skip the loop, so they pass only for a length of 0.
  if (produced != length) return ChunkDecodeFailure{ChunkDecodeFault::SizeMismatch, {}, produced};
  return std::nullopt;
}

}  // namespace qvl
