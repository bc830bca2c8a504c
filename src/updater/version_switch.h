// The launcher's version switch: started with it, the launcher prints its
// version and ends, before it opens a window, reads its settings, touches the
// network or writes a file. An update's trial start relies on it to learn
// whether a new build starts here at all, and as which version. Called from
// main, on the main thread, before anything else.
#pragma once

#include <string_view>

namespace qvl {

inline constexpr std::string_view kVersionSwitch = "--version";

// True when an argument after the program's own is exactly the switch.
bool version_switch_present(int argc, const char* const* argv);

// Prints `version` and a line end on standard output, flushed.
void print_version(std::string_view version);

}  // namespace qvl
