// Waiting on a condition in tests: poll it until it holds or a limit passes,
// so a test waits exactly as long as the thing it watches takes.
#pragma once

#include <chrono>
#include <thread>

namespace qvl::test {

// Polls `condition` every 10 ms until it holds or `limit` passes. The limit
// only guards against a hang: a sanitized build on a loaded two-core machine
// can take many times as long as a quiet one.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qvl::test
