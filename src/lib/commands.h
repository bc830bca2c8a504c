// The command surface: the twelve named commands the page calls, their
// arguments and their replies. Synchronous commands run to completion on the
// calling (main) thread; `patch` and `fetch_rss` answer from a task.
#pragma once

#include "app/invocation.h"

namespace qvl {

// True when `command` names one of the twelve commands; the invocation has
// then been answered or will be by the task it started. False leaves the
// invocation unanswered for the shell to reject.
bool command_dispatcher(Invocation invocation);

}  // namespace qvl
