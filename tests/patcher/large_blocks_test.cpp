// Bundle bodies must go back to the system when freed: otherwise the C
// library keeps them in its heaps after the first one, and the patcher's
// memory grows with the size of the edition.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patcher/download_stage.h"
#include "platform/memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_MALLOC_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVL_MALLOC_REPLACED 1
#endif
#endif

namespace qvl {
namespace {

std::size_t system_mapped_bytes() { return mallinfo2().hblkhd; }

// A first bundle-sized block freed, then smaller ones that the library would
// otherwise take from (and leave in) its heaps.
TEST(LargeBlocks, FreedBundleSizedBlocksGoBackToTheSystem) {
#ifdef QVL_MALLOC_REPLACED
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heaps";
#endif
  platform::return_large_blocks_to_system(kLargeBlockThreshold);
  for (std::size_t size : {std::size_t{31} << 20, std::size_t{16} << 20, kLargeBlockThreshold}) {
    SCOPED_TRACE(size);
    const std::size_t mapped_before = system_mapped_bytes();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    asm volatile("" : : "g"(block) : "memory");  // the block must really exist
    EXPECT_GE(system_mapped_bytes(), mapped_before + size);
    std::free(block);
    EXPECT_EQ(system_mapped_bytes(), mapped_before);
  }
}

// A large download's buffer: bytes kept in order across every growth and a
// move, room past the end readable and zeroed (the JSON reader's padding).
TEST(LargeBuffer, KeepsEveryByteAcrossGrowthAndMove) {
  struct Case {
    const char* name;
    std::size_t reserved;
    std::size_t piece;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"no reservation, small pieces", 0, 8192, 1500},          // grows through several mappings
      {"reservation too small", 3 * 1024 * 1024, 300000, 40},  // grows past it
      {"reservation exact", 10 * 8192, 8192, 10},
      {"single byte pieces", 0, 1, 5000},
  };
  for (const auto& c : cases) {
    platform::LargeBuffer buffer;
    ASSERT_TRUE(buffer.reserve(c.reserved)) << c.name;
    std::string expected;
    std::string piece(c.piece, '\0');
    for (std::size_t n = 0; n < c.pieces; ++n) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (n * 7 + i) % 26);
      ASSERT_TRUE(buffer.append(piece.data(), piece.size())) << c.name;
      expected += piece;
    }
    platform::LargeBuffer moved = std::move(buffer);
    EXPECT_EQ(buffer.size(), 0u) << c.name;
    ASSERT_EQ(moved.size(), expected.size()) << c.name;
    EXPECT_EQ(std::memcmp(moved.data(), expected.data(), expected.size()), 0) << c.name;
    ASSERT_TRUE(moved.reserve(moved.size() + 64)) << c.name;
    ASSERT_GE(moved.capacity(), moved.size() + 64) << c.name;
    for (std::size_t i = moved.size(); i < moved.size() + 64; ++i) EXPECT_EQ(moved.data()[i], '\0') << c.name;
    moved.clear();
    ASSERT_TRUE(moved.append("xy", 2)) << c.name;
    EXPECT_EQ(std::string(moved.data(), moved.size()), "xy") << c.name;
  }
}

}  // namespace
}  // namespace qvl
