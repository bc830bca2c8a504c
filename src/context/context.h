// The application context: the one record the shell runs with (configuration,
// package information, the asset table and the default window icon). Built
// once, before the shell runs, on the context thread; read-only afterwards, so
// any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "assets/assets.h"
#include "config/app_config.h"

namespace qvl {

struct AppContext {
  config::AppConfig config;
  config::PackageInfo package;
  assets::AssetTable assets;                      // the page's files
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA, rows from the top
};

inline constexpr int kWindowIconSide = 32;

// Throws when a part cannot be built; the caller turns that into exit code 101.
AppContext build_generated_context();

}  // namespace qvl
