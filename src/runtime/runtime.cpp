#include "runtime/runtime.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace qvl {

std::string describe_panic(std::exception_ptr error, std::string_view who) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("{} panicked: {}", who, e.what());
  } catch (...) {
    return fmt::format("{} panicked", who);
  }
}

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads)
    : worker_count_(worker_threads ? worker_threads
                                   : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      max_blocking_threads_(std::max<std::size_t>(1, max_blocking_threads)) {}

Runtime::~Runtime() {
  // Blocking work posts its completion to the workers, so the blocking pool is
  // drained and joined before the workers are told to stop.
  for (Pool* pool : {&blocking_, &workers_}) {
    {
      std::lock_guard lock(pool->mutex);
      pool->stopping = true;
    }
    pool->wake.notify_all();
    for (auto& t : pool->threads) t.join();
  }
}

void Runtime::run_pool_thread(Pool& pool) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    --pool.idle;
    if (pool.queue.empty()) return;  // stopping, nothing left
    auto job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      std::fprintf(stderr, "%s\n", describe_panic(std::current_exception(), "task").c_str());
    }
    lock.lock();
  }
}

void Runtime::push(Pool& pool, std::function<void()> job, std::size_t max_threads) {
  std::lock_guard lock(pool.mutex);
  pool.queue.push_back(std::move(job));
  // Threads start on demand and then stay; a burst never waits behind a busy
  // thread while the pool is below its size.
  if (!pool.stopping && pool.idle < pool.queue.size() && pool.threads.size() < max_threads) {
    pool.threads.emplace_back([this, &pool] { run_pool_thread(pool); });
  }
  pool.wake.notify_one();
}

void Runtime::spawn(std::function<void()> task) {
  push(workers_, std::move(task), worker_count_);
}

void Runtime::spawn_blocking(std::function<void()> work, BlockingDone done) {
  push(blocking_, [this, work = std::move(work), done = std::move(done)]() mutable {
    std::optional<std::string> failure;
    try {
      work();
    } catch (...) {
      failure = describe_panic(std::current_exception(), "blocking task");
    }
    spawn([done = std::move(done), failure = std::move(failure)]() mutable { done(std::move(failure)); });
  }, max_blocking_threads_);
}

}  // namespace qvl
