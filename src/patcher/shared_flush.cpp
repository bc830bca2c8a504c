#include "patcher/shared_flush.h"

#include <algorithm>

namespace qvl {

Result<void> SharedFlush::flush_after_now() {
  std::unique_lock lock(mutex_);
  const std::uint64_t request = ++asked_;
  for (;;) {
    if (served_ >= request) return success();
    if (failed_up_to_ >= request) return fail(failure_);
    if (!running_) break;
    finished_.wait(lock);
  }
  // Every request made up to now is served by this flush: theirs were made
  // before it begins.
  running_ = true;
  const std::uint64_t serves = asked_;
  lock.unlock();
  Result<void> flushed = flush_();
  lock.lock();
  running_ = false;
  if (flushed) {
    served_ = std::max(served_, serves);
  } else {
    failed_up_to_ = serves;
    failure_ = flushed.error();
  }
  finished_.notify_all();
  return flushed;
}

std::uint64_t SharedFlush::calls() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace qvl
