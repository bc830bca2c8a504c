/*
 * Scans the arguments for one exact word and writes the version text.
 */
#include "updater/version_switch.h"

#include "common/console.h"

namespace qvl {

bool version_switch_present(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // kVersionSwitch is a string_view, so this compares text, not pointers.
    if (argv[i] == kVersionSwitch) return true;
  }
  return false;
}

void print_version(std::string_view version) { console::out_flushed(version); }

}  // namespace qvl
