// One file system flush for many assembly workers at once. A worker that has
// renamed its group into place needs a flush that began after its renames;
// flushes run one at a time, and every worker that asked while one ran is
// served by the next, which one of them runs for all. On a flush that writes
// out the whole file system (other processes' writes too), six workers
// flushing side by side otherwise do the same work six times over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/result.h"

namespace qvl {

class SharedFlush {
 public:
  explicit SharedFlush(std::function<Result<void>()> flush) : flush_(std::move(flush)) {}

  // Returns once a flush that began after this call has succeeded, or with
  // the error of the flush that should have served it. Any thread.
  Result<void> flush_after_now();

  // How many calls have been made so far (those still waiting included).
  std::uint64_t calls() const;

 private:
  std::function<Result<void>()> flush_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::uint64_t asked_ = 0;        // requests so far, numbered from 1
  std::uint64_t served_ = 0;       // every request up to this one is flushed
  std::uint64_t failed_up_to_ = 0;  // requests that the last failed flush was for
  std::string failure_;
  bool running_ = false;
};

}  // namespace qvl
