// The version of this build, alone in its translation unit: a test build of a
// "newer" launcher compiles this file again with QVL_VERSION_OVERRIDE and links
// that object ahead of this library, so the linker never takes this one and
// every other object stays the same.
#include "config/app_config.h"

namespace qvl::config {

std::string_view launcher_version() {
#ifdef QVL_VERSION_OVERRIDE
  return QVL_VERSION_OVERRIDE;
#else
  return kVersion;
#endif
}

}  // namespace qvl::config
