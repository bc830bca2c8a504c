// The async runtime: a fixed set of worker threads for short tasks and an
// elastic pool for blocking work (patch jobs), so that a task can wait for
// blocking work without holding a worker thread.
// Every member may be called from any thread, and the runtime may be destroyed
// from one of its own tasks (when that task held the last owner): the pools
// outlive the runtime object until their last thread has gone. A task body
// that throws is reported as "panicked" on standard error; no exception leaves
// a pool thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvl {

class Runtime {
 public:
  // `failure` is empty when the work returned normally, else a description of
  // how it ended abnormally.
  using BlockingDone = std::function<void(std::optional<std::string> failure)>;

  explicit Runtime(std::size_t worker_threads = 0, std::size_t max_blocking_threads = 64);
  ~Runtime();  // finishes queued tasks, then joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` detached on a worker thread.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool, then `done` as a task on a worker thread.
  void spawn_blocking(std::function<void()> work, BlockingDone done);

 private:
  struct Pool;
  using PoolPtr = std::shared_ptr<Pool>;
  static void run_pool_thread(const PoolPtr& pool);
  static void push(const PoolPtr& pool, std::function<void()> job);
  static void stop(Pool& pool);

  PoolPtr workers_;
  PoolPtr blocking_;
};

// Describes an exception caught at a thread boundary, ending in " panicked".
std::string describe_panic(std::exception_ptr error, std::string_view who);

}  // namespace qvl
