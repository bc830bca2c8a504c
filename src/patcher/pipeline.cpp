/*
 * Carries one patch from plan to outcome: planning on the calling thread, then a download and an
 * assembly stage side by side, each on its own thread with its own plan copy and worker group. The
 * stages meet in the shared bundle state, and their counters feed a reporter thread that publishes
 * progress to the game state. The calling thread joins the stages, the reporter and the workers
 * before it turns the two stage ends into one outcome. The threads borrow locals of the pipeline
 * function, so it must not return while they run.
 */
#include "patcher/pipeline.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/console.h"
#include "patcher/download_stage.h"
#include "patcher/planning.h"
#include "patcher/worker_count.h"
#include "patcher/worker_group.h"

namespace qvl {

namespace {

constexpr const char* kBanner = "========================================";
constexpr double kBytesPerMebibyte = 1'048'576.0;

// Rounds down: 1,572,864 bytes (one and a half mebibytes) show as 1.
std::uint64_t mebibytes(std::uint64_t bytes) { return bytes / 1'048'576; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processing{…} from the current state, when that is what it is.
std::optional<Processing> current_processing() {
  // A copy of the state, so the returned Processing can be changed freely; nothing is published
  // until it is passed to set_game_state.
  auto state = current_game_state();
  if (!state) return std::nullopt;
  auto* patching = std::get_if<Patching>(&*state);
  if (!patching) return std::nullopt;
  auto* processing = std::get_if<Processing>(&patching->phase);
  if (!processing) return std::nullopt;
  return *processing;
}

// How a stage thread ended, as the pipeline judges it.
struct StageEnd {
  WorkerEnd end = WorkerEnd::Succeeded;
  std::string error;
};

StageEnd stage_end_of(const WorkerReport& report) { return {report.end, report.error}; }

struct Verdict {
  PatchOutcome outcome;
  std::string purge_ending;  // empty for a completed run
};

// Only for a download stage that did not succeed: whatever is neither a panic nor a cancellation
// falls through to the failure message.
Verdict judge_download_failure(const StageEnd& download) {
  if (download.end == WorkerEnd::Panicked) {
    console::err("Download thread panicked");
    return {PatchFailed{"Download thread panicked"}, "after download panic"};
  }
  if (download.end == WorkerEnd::Cancelled) {
    console::out("Operation cancelled during downloads");
    return {PatchCancelled{}, "after download cancellation/failure"};
  }
  std::string message = "Download phase failed: " + download.error;
  console::err(message);
  return {PatchFailed{message}, "after download failure"};
}

// Consulted only once the download stage has succeeded. Each failure is printed here because the
// patch job treats a PatchFailed message as already printed.
Verdict judge_assembly(const StageEnd& assembly) {
  if (assembly.end == WorkerEnd::Succeeded) {
    console::out("Assembly phase completed successfully");
    return {PatchCompleted{}, {}};
  }
  if (assembly.end == WorkerEnd::Panicked) {
    console::err("Assembly thread panicked");
    return {PatchFailed{"Assembly thread panicked"}, "after assembly panic"};
  }
  if (assembly.end == WorkerEnd::Cancelled) {
    console::out("Operation cancelled during assembly");
    return {PatchCancelled{}, "after assembly cancellation"};
  }
  std::string message = "Assembly phase failed: " + assembly.error;
  console::err(message);
  return {PatchFailed{message}, "after assembly failure"};
}

void print_summary(const PatchPlan& plan, const PipelineCounters& counters, double seconds) {
  std::uint64_t processed = counters.processed_bytes.load();
  std::uint64_t downloaded = counters.downloaded_bytes.load();
  // Both counters are unsigned, so a run that downloaded more than it processed would wrap to a
  // huge number without this clamp.
  std::uint64_t saved = processed > downloaded ? processed - downloaded : 0;
  console::out(fmt::format("\n{}", kBanner));
  console::out("PATCH DOWNLOAD COMPLETED");
  console::out(fmt::format("  Time elapsed: {:.2f}s", seconds));
  console::out(fmt::format("  Files processed: {}", plan.files.size()));
  console::out(fmt::format("  Bundles downloaded: {}", plan.bundles_to_download.size()));
  console::out(fmt::format("  Bundles reused: {}", plan.cached_bundles.size()));
  console::out(fmt::format("  Total processed: {} MB", mebibytes(processed)));
  console::out(fmt::format("  Bytes downloaded: {} MB", mebibytes(downloaded)));
  console::out(fmt::format("  Bytes saved (dedup): {} MB", mebibytes(saved)));
  if (processed > 0) {
    console::out(fmt::format("  Bandwidth saved: {:.1f}%",
                             static_cast<double>(saved) / static_cast<double>(processed) * 100.0));
  }
  // An average over the whole run, by bytes processed rather than downloaded: 104,857,600 bytes in
  // 20 seconds give 5.00 MB/s, even if only part of them came over the network.
  double speed = processed == 0 || seconds <= 0 ? 0.0 : static_cast<double>(processed) / kBytesPerMebibyte / seconds;
  console::out(fmt::format("  Average speed: {:.2f} MB/s", speed));
  console::out(kBanner);
}

// Call it only after the run's threads are joined: a worker still running could be writing one of
// the temporary files being swept.
void purge_after(const std::string& game_dir, const std::string& ending) {
  std::uint64_t removed = 0;
  purge_stale_tmp_files(game_dir, removed);
  if (removed > 0) console::out(fmt::format("Removed {} stale .qvl_tmp file(s) {}", removed, ending));
}

// Everything one run's threads share; outlives every thread of the run.
struct RunThreads {
  WorkerGroup stages;            // 0: download stage, 1: assembly stage
  WorkerGroup reporter;
  WorkerGroup download_workers;  // joined by the pipeline after the stages
  WorkerGroup assembly_workers;
  ReporterDone reporter_done;

  // Every worker of both stages has ended once this returns.
  void join_workers() {
    download_workers.join_all();
    assembly_workers.join_all();
  }
};

// Prints the message as well as returning it, since the caller of the pipeline does not print a
// PatchFailed again.
PatchOutcome failed_to_start(const std::string& what, const std::string& error) {
  std::string message = fmt::format("Failed to start {} thread: {}", what, error);
  console::err(message);
  return PatchFailed{message};
}

}  // namespace

void ReporterDone::set() {
  // The flag changes under the mutex the sleeper holds while testing it, so the notification
  // cannot fall between its test and its wait.
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool ReporterDone::is_set() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool ReporterDone::sleep_unless_set(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True as soon as the flag is set, also when that happened before the call; false once the full
  // duration has passed. The predicate keeps a spurious wakeup from ending the sleep early.
  return changed_.wait_for(lock, duration, [this] { return done_; });
}

void progress_reporter(AppHandle& app, ReporterDone& done, const ProgressSources& sources,
                       std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done.is_set()) return;
    std::uint64_t downloaded = sources.counters->download_progress.load();
    std::uint64_t assembled = sources.counters->assembled_bytes.load();
    std::uint64_t files_done = sources.counters->files_done.load();
    double elapsed = seconds_since(start);
    // The average since the reporter started, not the speed of the last interval.
    double speed = elapsed > 0 ? static_cast<double>(downloaded) / elapsed : 0.0;

    if (auto processing = current_processing()) {
      processing->download = DownloadProgress{downloaded, sources.download_bytes, 0, speed};
      set_game_state(app, Patching{*processing});
    }
    // The state is read again so that the download figures stored just above are kept; reusing the
    // earlier copy would depend on it still being current.
    if (auto processing = current_processing()) {
      processing->assembly = AssemblyProgress{files_done, sources.files_total, assembled, sources.total_size};
      set_game_state(app, Patching{*processing});
    }
    // Tested after publishing, so the final figures are shown before the reporter ends. With
    // nothing to download (0 >= 0) the file count alone decides.
    if (downloaded >= sources.download_bytes && files_done >= sources.files_total) return;
    if (done.sleep_unless_set(interval)) return;
  }
}

PatchOutcome run_patch_pipeline(const std::vector<FileSpec>& files, GameDb& db,
                                const std::string& game_dir, const std::string& chunks_url,
                                const CancelFlag& cancel, AppHandle& app,
                                const PipelineSettings& settings) {
  // Taken before planning, so the elapsed time and average speed in the summary include it.
  const auto start = std::chrono::steady_clock::now();
  auto planning = plan_patch(files, db, game_dir, app, cancel);
  if (!planning) {
    console::err(planning.error());
    return PatchFailed{planning.error()};
  }
  // No thread has been started yet, so there is nothing to join.
  if (std::holds_alternative<PlanningCancelled>(*planning)) return PatchCancelled{};
  const PlannedPatch& planned = std::get<PlannedPatch>(*planning);
  const PatchPlan& plan = planned.plan;

  const std::size_t workers = patch_worker_count();
  auto shared = std::make_shared<SharedBundleState>(cancel);
  auto counters = std::make_shared<PipelineCounters>();
  auto assembly_stop = std::make_shared<std::atomic<bool>>(false);
  RunThreads threads;
  // Kept bundles are on disk already: in the ready set before either stage
  // starts, so no assembly worker ever waits for one (and hands its folder
  // to another worker) only because the download stage thread has not run
  // yet. The download stage announces them again, with its line.
  for (const auto& id : plan.cached_bundles) mark_bundle_ready(*shared, id);

  // The other captures are references into this frame, which is why every later return first joins
  // the stages.
  auto download_started = threads.stages.start([&, plan_copy = plan]() -> Result<void> {
    try {
      return run_download_stage(plan_copy, planned.bundles_dir, chunks_url, cancel, counters, shared,
                                workers, threads.download_workers, settings.download);
    } catch (...) {
      // An exception skips the normal failure return of the stage, so assembly workers waiting for
      // bundles are told here, before it leaves the thread.
      shared->mark_downloads_failed();
      throw;
    }
  });
  if (!download_started) return failed_to_start("download stage", download_started.error());

  // Mutable so that the captured plan can really be moved; in a const lambda std::move would
  // quietly copy it.
  auto assembly_started = threads.stages.start([&, plan_copy = plan]() mutable -> Result<void> {
    return run_assembly_stage(std::move(plan_copy), game_dir, planned.bundles_dir, shared, counters, workers,
                              threads.assembly_workers, assembly_stop);
  });
  if (!assembly_started) {
    // The download stage is already running on references to this frame. It is joined before its
    // workers because it is the one that starts them.
    threads.stages.join_all();
    threads.join_workers();
    return failed_to_start("assembly stage", assembly_started.error());
  }

  // Borrowed by the reporter thread, so it must stay alive until the reporter is joined below.
  ProgressSources sources{counters, plan.download_bytes, plan.files.size(), planned.total_size};
  auto reporter_started = threads.reporter.start([&]() -> Result<void> {
    progress_reporter(app, threads.reporter_done, sources, settings.progress_interval);
    return success();
  });

  // Indexes follow the order of the start calls above: 0 is the download stage, 1 the assembly
  // stage.
  StageEnd download = stage_end_of(threads.stages.join(0));
  if (download.end != WorkerEnd::Succeeded) {
    // No bundle will come any more: end the assembly workers' waits for
    // missing ones. The workers still build every file whose bundles are on
    // disk, so that a damaged bundle among them is found (and deleted) by
    // this run, not by the next; they run out of such files soon.
    shared->mark_downloads_failed();
  }
  StageEnd assembly = stage_end_of(threads.stages.join(1));
  // Set before join_workers, which would otherwise wait for workers that have not been told to
  // stop.
  if (assembly.end != WorkerEnd::Succeeded) assembly_stop->store(true);  // its workers may still run
  // Wakes the reporter from its interval sleep; after a failed run its own end condition may never
  // be met, and the join would hang.
  threads.reporter_done.set();
  threads.reporter.join_all();
  threads.join_workers();
  // Looked at only now because both stages were already running when the start failed and had to
  // be joined first.
  if (!reporter_started) {
    purge_after(game_dir, "after a failed start");
    return failed_to_start("progress reporter", reporter_started.error());
  }

  Verdict verdict{PatchCompleted{}, {}};
  // A download failure takes precedence, since an assembly error may merely follow from it: if a
  // bundle never arrives, assembly fails too, but the outcome names the download.
  if (download.end != WorkerEnd::Succeeded) {
    verdict = judge_download_failure(download);
  } else {
    console::out("Download phase completed successfully");
    verdict = judge_assembly(assembly);
  }
  if (!std::holds_alternative<PatchCompleted>(verdict.outcome)) {
    purge_after(game_dir, verdict.purge_ending);
    return verdict.outcome;
  }
  // All workers have been joined, so the counters read here are final.
  print_summary(plan, *counters, seconds_since(start));
  return verdict.outcome;
}

}  // namespace qvl
