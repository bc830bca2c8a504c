// The launcher's self-update.
#pragma once

#include "app/app_handle.h"

namespace qvl {
// The start-up self-update task; runs detached on the async runtime.
void startup_update_task(App app);
}  // namespace qvl
