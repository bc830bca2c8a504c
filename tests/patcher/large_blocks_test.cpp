// Bundle bodies must go back to the system when freed: otherwise the C
// library keeps them in its heaps after the first one, and the patcher's
// memory grows with the size of the edition.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace
}  // namespace qvl
