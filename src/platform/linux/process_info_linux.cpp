/*
 * Tells what this process was started with and how many processors it may run on, both asked of
 * the kernel at each call.
 */
#include <sched.h>

#include <fstream>
#include <iterator>

#include "platform/process_info.h"

namespace qvl::platform {

std::vector<std::string> process_arguments() {
  // The kernel keeps the arguments NUL-separated, each one NUL-terminated.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // An unterminated tail still counts as an argument; empty arguments are kept, so "a\0\0b\0"
    // gives "a", "" and "b".
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::optional<unsigned> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  // Counts the affinity mask, which can hold fewer processors than are online.
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

}  // namespace qvl::platform
