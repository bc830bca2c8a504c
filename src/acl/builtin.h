// The access list as the program ships it: the thirteen permission manifests
// of the shell's built-in plugins and the one capability of window "main".
// Built from tables compiled into the program; nothing is read from disk.
// Both functions build on first call (thread-safe) and return the same
// immutable value afterwards; any thread may call them.
#pragma once

#include "acl/model.h"

namespace qvl::acl {

// The app plugin's query of the shell's own version.
inline constexpr const char* kShellVersionCommand = "shell_version";

const ManifestTable& builtin_manifests();
const Capability& main_window_capability();

}  // namespace qvl::acl
