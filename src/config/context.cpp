/*
 * Joins the built-in configuration and package information; default_window_icon stays empty.
 */
#include "config/context.h"

namespace qvl {

AppContext build_generated_context() {
  AppContext context;
  context.config = config::make_app_config();
  context.package = config::make_package_info();
  return context;
}

}  // namespace qvl
