// One run of the patch pipeline: planning, then the download stage, the
// assembly stage and the progress reporter on threads of their own, the
// outcome of the run, the purge of temporary files after a run that did not
// complete, and the summary. Called on the patch job's thread; returns only
// when every thread and worker of the run has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/app_handle.h"
#include "database/game_db.h"
#include "game_state/game_state.h"
#include "manifest/manifest.h"
#include "patcher/assembly.h"
#include "patcher/download_stage.h"
#include "patcher/shared_state.h"

namespace qvl {

struct PatchCompleted {};
struct PatchCancelled {};
struct PatchFailed {
  std::string message;  // already printed on standard error
};
using PatchOutcome = std::variant<PatchCompleted, PatchCancelled, PatchFailed>;

inline constexpr std::chrono::milliseconds kProgressInterval{150};

// The run's waits and switches; the defaults are the launcher's.
struct PipelineSettings {
  DownloadStageSettings download;
  std::chrono::milliseconds progress_interval = kProgressInterval;
};

PatchOutcome run_patch_pipeline(const std::vector<FileSpec>& files, GameDb& db,
                                const std::string& game_dir, const std::string& chunks_url,
                                const CancelFlag& cancel, AppHandle& app,
                                const PipelineSettings& settings = {});

// What the progress reporter reads and publishes.
struct ProgressSources {
  std::shared_ptr<PipelineCounters> counters;
  std::uint64_t download_bytes = 0;  // the plan's bytes to download
  std::uint64_t files_total = 0;     // files to process
  std::uint64_t total_size = 0;      // bytes of every manifest file
};

// Stops the progress reporter early: set() ends its current sleep at once.
class ReporterDone {
 public:
  void set();
  bool is_set() const;
  // Sleeps up to `duration`; true when it ended because the flag was set.
  bool sleep_unless_set(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Publishes the download part, then the assembly part, of a Processing state
// every tick (the first at once) until `done` is set or both totals are met.
void progress_reporter(AppHandle& app, ReporterDone& done, const ProgressSources& sources,
                       std::chrono::milliseconds interval = kProgressInterval);

}  // namespace qvl
