#include "runtime/runtime.h"

#include <fmt/format.h>

#include <exception>

#include "common/console.h"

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

struct Runtime::Pool {
  explicit Pool(std::size_t max) : max_threads(max) {}
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads;
  bool stopping = false;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads)
    : workers_(std::make_shared<Pool>(
          worker_threads ? worker_threads : std::max<std::size_t>(2, std::thread::hardware_concurrency()))),
      blocking_(std::make_shared<Pool>(std::max<std::size_t>(1, max_blocking_threads))) {}

Runtime::~Runtime() {
  // Blocking work posts its completion to the workers, so the blocking pool is
  // drained before the workers are told to stop.
  stop(*blocking_);
  stop(*workers_);
}

void Runtime::stop(Pool& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    threads.swap(pool.threads);
  }
  pool.wake.notify_all();
  for (auto& t : threads) {
    // A thread cannot join itself: when the runtime is destroyed from one of
    // its own tasks, that thread finishes its task and leaves on its own; it
    // keeps the pool alive until then.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Runtime::run_pool_thread(const PoolPtr& pool) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->wake.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
    --pool->idle;
    if (pool->queue.empty()) return;  // stopping, nothing left
    auto job = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      console::err(describe_panic(std::current_exception(), "task"));
    }
    job = nullptr;  // release what the task captured before taking the lock
    lock.lock();
  }
}

void Runtime::push(const PoolPtr& pool, std::function<void()> job) {
  std::lock_guard lock(pool->mutex);
  pool->queue.push_back(std::move(job));
  // Threads start on demand and then stay; a burst never waits behind a busy
  // thread while the pool is below its size.
  if (!pool->stopping && pool->idle < pool->queue.size() && pool->threads.size() < pool->max_threads) {
    pool->threads.emplace_back([pool] { run_pool_thread(pool); });
  }
  pool->wake.notify_one();
}

void Runtime::spawn(std::function<void()> task) { push(workers_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work, BlockingDone done) {
  push(blocking_, [workers = workers_, work = std::move(work), done = std::move(done)]() mutable {
    std::optional<std::string> failure;
    try {
      work();
    } catch (...) {
      failure = describe_panic(std::current_exception(), "blocking task");
    }
    push(workers, [done = std::move(done), failure = std::move(failure)]() mutable { done(std::move(failure)); });
  });
}

}  // namespace qvl
