// Decoding chunks: one or several zstd frames, sizes that do not match the
// declared length (never more output than that length), damaged data.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "patcher/assembly_chunk.h"

namespace qvl {
namespace {

using Bytes = std::string;

// Compresses the content into one complete frame. ZSTD_compressBound gives a size that is enough
// for any input of that length, so the one-shot call has room, and the buffer is then cut to the
// bytes really written.
Bytes frame(const Bytes& content, bool with_size = true) {
  if (with_size) {
    Bytes out(ZSTD_compressBound(content.size()), '\0');
    size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    out.resize(size);
    return out;
  }
  // Streamed without a pledged size: the frame does not declare its content size.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // A result of 0 means the frame has been ended and fully flushed; a positive result means output
  // is still waiting, so the call is repeated.
  while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

// Gives repeatable bytes with a period of 251. With seed 'a' (97) the first byte is 'a' and the
// second is 97 + 7 = 104, 'h'. Sums beyond the range of char wrap in the cast, which does no harm
// because only equality and size matter.
Bytes pattern(std::size_t size, char seed) {
  Bytes bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7) % 251);
  return bytes;
}

// One chunk and the outcome expected of it. length is the declared size passed to the decoder,
// which may differ on purpose from what the frames hold.
struct DecodeCase {
  const char* name;
  Bytes frames;
  std::uint64_t length;
  std::optional<ChunkDecodeFault> fault;  // none: succeeds
  std::uint64_t decoded_size = 0;         // checked for SizeMismatch
};

class ChunkDecoderTable : public testing::TestWithParam<DecodeCase> {};

// decode returns an empty value on success and a failure with fault, text and size otherwise. The
// sink collects the pieces, so the output can be measured in either case.
TEST_P(ChunkDecoderTable, DecodesOrSaysWhy) {
  const DecodeCase& c = GetParam();
  ChunkDecoder decoder;
  Bytes output;
  auto failure = decoder.decode({reinterpret_cast<const std::uint8_t*>(c.frames.data()), c.frames.size()},
                                c.length, [&](std::span<const std::uint8_t> piece) {
                                  output.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                  return success();
                                });
  // Checked before the outcome is looked at, so the limit also holds for chunks that fail.
  EXPECT_LE(output.size(), c.length) << "never more output than the declared length";
  if (!c.fault) {
    ASSERT_FALSE(failure) << failure->error;
    EXPECT_EQ(output.size(), c.length);
    return;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, *c.fault) << failure->error;
  if (*c.fault == ChunkDecodeFault::SizeMismatch) {
    // The reported size is what the frames really hold, even when that exceeds the declared length
    // and the sink was given less.
    EXPECT_EQ(failure->decoded_size, c.decoded_size);
  }
  if (*c.fault == ChunkDecodeFault::Corrupt) {
    // Only the presence of a text is required, so the wording of the error stays free.
    EXPECT_FALSE(failure->error.empty());
  }
}

// Overwrites the first four bytes, where a zstd frame has its magic number. The input must be at
// least four bytes long, which a complete frame is.
Bytes corrupted(Bytes frames) {
  std::memcpy(frames.data(), "QVL!", 4);
  return frames;
}

// Larger than the 128 KiB limit of a zstd block, so one frame of it spans several blocks.
const Bytes kContent = pattern(300'000, 'a');
// 64u << 20 is 67,108,864 zero bytes. Declared as 4096, the chunk must fail with that full size
// reported while the sink receives at most 4096 bytes.
const Bytes kBomb = Bytes(64u << 20, '\0');  // tiny when compressed

// The cases sit on both sides of each boundary. Three frames of 1000, 5 and 298,995 bytes add up
// to the declared 300,000; declaring 300,001 or 299,999 fails and reports 300,000. Empty input is
// fine for length 0 but a mismatch for 10. A frame short of its last three bytes counts as
// corrupt, not as a wrong size. GoogleTest accepts only letters and digits as a rule in these
// names, so they have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkDecoderTable,
    testing::Values(
        DecodeCase{"OneFrame", frame(kContent), kContent.size(), std::nullopt},
        DecodeCase{"ThreeFrames", frame(kContent.substr(0, 1000)) + frame(kContent.substr(1000, 5)) + frame(kContent.substr(1005)),
                   kContent.size(), std::nullopt},
        DecodeCase{"FrameWithoutDeclaredSize", frame(kContent, false), kContent.size(), std::nullopt},
        DecodeCase{"EmptyChunk", Bytes(), 0, std::nullopt},
        DecodeCase{"DeclaredOneMore", frame(kContent), kContent.size() + 1, ChunkDecodeFault::SizeMismatch, kContent.size()},
        DecodeCase{"DeclaredOneLess", frame(kContent), kContent.size() - 1, ChunkDecodeFault::SizeMismatch, kContent.size()},
        DecodeCase{"OneLessWithoutDeclaredSize", frame(kContent, false), kContent.size() - 1,
                   ChunkDecodeFault::SizeMismatch, kContent.size()},
        DecodeCase{"BombAgainstASmallLength", frame(kBomb), 4096, ChunkDecodeFault::SizeMismatch, kBomb.size()},
        DecodeCase{"NothingForAPositiveLength", Bytes(), 10, ChunkDecodeFault::SizeMismatch, 0},
        DecodeCase{"BadMagic", corrupted(frame(kContent)), kContent.size(), ChunkDecodeFault::Corrupt},
        DecodeCase{"CutInsideTheFrame", frame(kContent).substr(0, frame(kContent).size() - 3), kContent.size(),
                   ChunkDecodeFault::Corrupt}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// An error from the sink must come back as its own fault with the text unchanged, so a write
// problem is not mistaken for damaged data.
TEST(ChunkDecoder, SinkFailureStopsDecodingWithItsText) {
  ChunkDecoder decoder;
  Bytes frames = frame(kContent);
  int pieces = 0;
  auto failure = decoder.decode({reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size()},
                                kContent.size(), [&](std::span<const std::uint8_t>) -> Result<void> {
                                  ++pieces;
                                  return fail("disk full");
                                });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, ChunkDecodeFault::Sink);
  EXPECT_EQ(failure->error, "disk full");
  // After the first refusal the decoder must not offer the sink another piece.
  EXPECT_EQ(pieces, 1);
}

// The same decoder gets a damaged chunk and then a sound one. State left from the first call must
// not spoil the second. A true result means failure here, since decode returns the failure.
TEST(ChunkDecoder, IsReusableAfterAFailure) {
  ChunkDecoder decoder;
  Bytes bad = corrupted(frame(kContent)), good = frame(kContent);
  auto ignore = [](std::span<const std::uint8_t>) { return success(); };
  EXPECT_TRUE(decoder.decode({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}, kContent.size(), ignore));
  EXPECT_FALSE(decoder.decode({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()}, kContent.size(), ignore));
}

}  // namespace
}  // namespace qvl
