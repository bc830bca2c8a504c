// How the process's allocator treats large buffers. The patcher holds whole
// bundles (tens of MiB) in memory between download and disk; by default the
// C library starts keeping such blocks in its heaps once one has been freed,
// and those heaps then grow with every bundle. Any thread may call this.
#pragma once

#include <cstddef>

namespace qvl::platform {

// Blocks of `threshold` bytes or more are always taken from and given back
// to the system, so freed bundle buffers stop counting against the process.
// Idempotent; the last call's threshold holds.
void return_large_blocks_to_system(std::size_t threshold);

}  // namespace qvl::platform
