#include "config/app_config.h"
#include "lib/run.h"
#include "platform/paths.h"
#include "updater/version_switch.h"

int main(int argc, char** argv) {
  // Before anything else: an update's trial start of this build asks only this.
  if (qvl::version_switch_present(argc, argv)) {
    qvl::print_version(qvl::config::launcher_version());
    return 0;
  }
  qvl::platform::restrict_library_search_path();
  return qvl::run(argc, argv);
}
