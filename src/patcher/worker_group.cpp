/*
 * Each body runs on its own thread and leaves its outcome in a heap-allocated slot, which the
 * owner reads only after joining that thread.
 */
#include "patcher/worker_group.h"

#include <fmt/format.h>

#include <system_error>

namespace qvl {

WorkerReport report_of(const Result<void>& result) {
  if (result) return {};
  switch (result.error_kind()) {
    case ErrorKind::Cancelled: return {WorkerEnd::Cancelled, result.error()};
    case ErrorKind::Stopped: return {WorkerEnd::Stopped, result.error()};
    case ErrorKind::Failed: break;
  }
  return {WorkerEnd::Failed, result.error()};
}

Result<void> WorkerGroup::start(std::function<Result<void>()> body) {
  auto worker = std::make_unique<Worker>();
  // The thread keeps this pointer; it stays valid when workers_ grows, because only the unique_ptr
  // moves, not the Worker.
  Worker* slot = worker.get();
  try {
    slot->thread = std::thread([slot, body = std::move(body)] {
      try {
        slot->report = report_of(body());
      } catch (...) {
        slot->report = {WorkerEnd::Panicked, {}};
      }
    });
  } catch (const std::system_error& error) {
    // The slot was not added yet, so a refused thread takes no index.
    return fail(fmt::format("Failed to start worker thread: {}", error.what()));
  }
  workers_.push_back(std::move(worker));
  return success();
}

WorkerReport WorkerGroup::join(std::size_t index) {
  Worker& worker = *workers_.at(index);
  // Joining first makes the report complete and visible here; a repeated call skips the wait and
  // returns the same report.
  if (worker.thread.joinable()) worker.thread.join();
  return worker.report;
}

void WorkerGroup::join_all() {
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace qvl
