#include "updater/updater.h"

namespace qvl {
void startup_update_task(App) {}
}  // namespace qvl
