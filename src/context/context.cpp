/*
 * Builds the context from the built-in configuration and the embedded assets, checking the icon's
 * size before copying it.
 */
#include "context/context.h"

#include <stdexcept>

namespace qvl {

AppContext build_generated_context() {
  AppContext context;
  context.config = config::make_app_config();
  context.package = config::make_package_info();
  context.assets = assets::embedded_assets();
  auto icon = assets::embedded_window_icon();
  // Four bytes a pixel: 32 * 32 * 4 = 4096 bytes.
  if (icon.size() != kWindowIconSide * kWindowIconSide * 4) {
    throw std::runtime_error("the default window icon is not 32 x 32 RGBA");
  }
  context.default_window_icon.assign(icon.begin(), icon.end());
  return context;
}

}  // namespace qvl
