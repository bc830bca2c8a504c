#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace qvl::platform {

void return_large_blocks_to_system(std::size_t threshold) {
  // A fixed threshold also turns off glibc's raising of it after each free
  // of a mapped block, which is what lets the heaps keep freed bundles.
  const int value = threshold > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
  ::mallopt(M_MMAP_THRESHOLD, value);
}

}  // namespace qvl::platform
