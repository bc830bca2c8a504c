// The bundle download stage: announces cached bundles, fetches the others
// with a pool of workers (one HTTP client each) and writes every fetched
// bundle to the bundles directory on the stage thread alone, announcing it in
// the ready set only once its file is complete under its final name.
// run_download_stage runs on the download stage thread; its workers run on
// threads of the caller's WorkerGroup, which may outlive an early return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "files/http_client.h"
#include "game_state/game_state.h"
#include "patcher/patch_plan.h"
#include "patcher/shared_state.h"
#include "patcher/worker_group.h"

namespace qvl {

inline constexpr std::size_t kBundleChannelCapacity = 10;
// Blocks from this size up (bundle bodies) are always returned to the system
// when freed; see platform/memory.h.
inline constexpr std::size_t kLargeBlockThreshold = 4u << 20;
inline constexpr const char* kOperationCancelled = "Operation cancelled";
inline constexpr const char* kWorkerCancelled = "Cancelled";
// A bundle being written lies under this name in the bundles directory until
// it is complete; the stale temporary file sweep removes leftovers.
inline constexpr const char* kBundlePartSuffix = ".bin.qvl_tmp";

// The stage's waits and limits; the defaults are the launcher's, tests
// shorten them. A bundle transfer has no limit on its whole duration: on a
// slow link it takes as long as it needs while data keeps coming.
struct DownloadStageSettings {
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  std::chrono::milliseconds stall_timeout = kHttpStallTimeout;  // no byte received for this long
  std::chrono::milliseconds first_retry_delay{500};
  std::chrono::milliseconds receive_poll{100};
  std::uint32_t max_retries = 3;
};

// Makes every bundle of `plan` available in `bundles_dir`: the bytes of each
// up to the end of the last range the plan reads from it (its bundle_sizes
// entry), never fewer; a shorter reply is a failed attempt. Returns success,
// "Operation cancelled", or the first failure. On any failure the shared
// state is told that downloads failed, running transfers are abandoned, and
// workers still running stay in `workers` for the caller to join.
Result<void> run_download_stage(const PatchPlan& plan, const std::string& bundles_dir,
                                const std::string& chunks_url, const CancelFlag& cancel,
                                std::shared_ptr<PipelineCounters> counters,
                                std::shared_ptr<SharedBundleState> shared,
                                std::size_t worker_count, WorkerGroup& workers,
                                const DownloadStageSettings& settings = {});

// The ids of bundles_to_download, most shared first (ties keep set order);
// workers take from the end.
std::vector<BundleId> prioritized_bundles(const PatchPlan& plan);

void mark_bundle_ready(SharedBundleState& shared, const BundleId& bundle_id);

std::string operation_cancelled_error();

// The first 8 characters of a bundle id, as console lines show it (a shorter
// id is shown whole).
std::string short_bundle_id(const BundleId& bundle_id);

}  // namespace qvl
