// The fuzz targets' way to report a broken property: print what broke and
// abort, so libFuzzer keeps the input and the corpus replay test fails.
// Any thread; used only by the targets in this folder.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qvl::fuzz {

inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

}  // namespace qvl::fuzz
