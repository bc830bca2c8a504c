// WorkerGroup: the threads a pipeline stage starts, each running a body that
// returns success or an error. The report tells how the body ended by the
// kind of its error (failed, cancelled or stopped), never by its text; an
// exception escaping a body is caught on its thread and reported as a
// panicked worker. The group belongs to whoever
// must wait for the workers: a stage may return before its workers end, and
// the group's owner joins the rest later (the destructor joins them all).
// Start and join from one owning thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qvl {

enum class WorkerEnd { Succeeded, Failed, Cancelled, Stopped, Panicked };

struct WorkerReport {
  WorkerEnd end = WorkerEnd::Succeeded;
  std::string error;  // the body's error text when Failed, Cancelled or Stopped
};

// How a body that returned `result` ended.
WorkerReport report_of(const Result<void>& result);

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join_all(); }

  // Starts `body` on a new thread; fails when the system refuses the thread.
  Result<void> start(std::function<Result<void>()> body);

  // Waits for worker `index` (0-based, in start order) and tells how it ended.
  WorkerReport join(std::size_t index);

  // Waits for every worker not yet joined.
  void join_all();

  std::size_t size() const { return workers_.size(); }

 private:
  struct Worker {
    std::thread thread;
    WorkerReport report;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qvl
