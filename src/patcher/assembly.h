// The file assembly stage of one pipeline run: a pool of workers takes the
// plan's files in plan order, waits for each file's bundles, writes the file
// into target + ".qvl_tmp" from reused local chunks and chunks decoded from
// memory-mapped bundles, checks its hash, moves it into place, records it in
// game.db and deletes each bundle once its last file is done.
// Invariants: a target is only ever replaced whole, by rename, after its data
// is written out; entries sharing one path are assembled one after another in
// manifest order; reused chunks are read from the bytes planning found, even
// when this run replaces their source file; a bundle found damaged fails only
// the files built from it, and by the end of the stage it is deleted, with
// the bundles of those files that nothing checked. run_assembly_stage runs on
// the assembly stage thread; its workers on threads of the caller's WorkerGroup.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"
#include "patcher/patch_plan.h"
#include "patcher/shared_state.h"
#include "patcher/worker_group.h"

namespace qvl {

// How a worker ends when told to stop because the run has already failed
// elsewhere; never the deciding result of a stage.
inline constexpr const char* kAssemblyStopped = "Assembly stopped after a failure elsewhere in the run";

// Assembles every file of `plan`. Returns success, "Operation cancelled" (of
// kind Cancelled), kAssemblyStopped (of kind Stopped) when the workers that
// ended early were all only stopped, or the first failure in worker start
// order. A file that fails for a bundle's sake (damaged, or not coming)
// leaves the others to go on, and the stage returns once every worker has
// ended; on any other failure `stop` is raised so the others end at their
// next file, and the stage returns without waiting for them. The caller may
// raise `stop` too. Workers still running when it returns stay in `workers`
// for the caller to join.
Result<void> run_assembly_stage(PatchPlan plan, const std::string& game_dir,
                                const std::string& bundles_dir,
                                std::shared_ptr<SharedBundleState> shared,
                                std::shared_ptr<PipelineCounters> counters, std::size_t worker_count,
                                WorkerGroup& workers, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace qvl
