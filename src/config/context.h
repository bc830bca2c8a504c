// The application context: the one record the shell runs with. Built once,
// before the shell runs, on the context thread; read-only afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "config/app_config.h"

namespace qvl {

struct AppContext {
  config::AppConfig config;
  config::PackageInfo package;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA, rows from the top
};

// Throws when a part cannot be built; the caller turns that into exit code 101.
AppContext build_generated_context();

}  // namespace qvl
