// Threads with a chosen stack size and name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace qvl::platform {

// Runs `body` on a new thread with a stack of `stack_bytes`, named `name`, and
// waits for it. The error is the operating system's when the thread cannot be
// created.
Result<void> run_on_new_thread(std::size_t stack_bytes, const std::string& name,
                               std::function<void()> body);

}  // namespace qvl::platform
