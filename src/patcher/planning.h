// Patch planning: decides which manifest files need work, where each of
// their chunks comes from (a local file or a bundle), which bundles are
// needed, cached from an interrupted run or to be downloaded, and removes
// stale temporary and bundle files. Runs on the patch job's thread before any
// stage thread exists; the game.db connection is that thread's.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/app_handle.h"
#include "common/edition_files.h"
#include "common/result.h"
#include "database/game_db.h"
#include "game_state/game_state.h"
#include "manifest/manifest.h"
#include "patcher/patch_plan.h"

namespace qvl {

inline constexpr const char* kTempFileSuffix = kTemporaryFileSuffix;

struct PlannedPatch {
  PatchPlan plan;
  std::uint64_t total_size = 0;  // every chunk of every manifest file
  std::string bundles_dir;       // edition directory + "/.bundles"
};
struct PlanningCancelled {};
using PlanningOutcome = std::variant<PlannedPatch, PlanningCancelled>;

// The planning steps, with their console lines and the states PlanningWork and
// the first Processing. Fails only when the bundles directory cannot be
// created or game.db fails; the cancellation flag is read once, at the end
// of the analysis.
Result<PlanningOutcome> plan_patch(const std::vector<FileSpec>& files, GameDb& db,
                                   const std::string& game_dir, AppHandle& app,
                                   const CancelFlag& cancel);

// Deletes every file under `dir` (every depth; symbolic links neither
// followed nor deleted) whose name ends with ".qvl_tmp", adding the number
// deleted to `count`. Unreadable entries and failed deletions are skipped.
void purge_stale_tmp_files(const std::string& dir, std::uint64_t& count);

}  // namespace qvl
