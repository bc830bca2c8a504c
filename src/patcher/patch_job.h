// The patch job: installs, updates or repairs one edition from its manifest
// and content bundles, reporting through the game state and the events
// "patching_done" and "patching_error". run_patch_job runs on the blocking
// pool and blocks its thread until the job has ended; the other functions are
// pure or touch only what they name, and any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "manifest/manifest.h"
#include "patcher/pipeline.h"

namespace qvl {

struct PatchJob {
  App app;
  // The edition directory, carried as the system's path: its name need not be
  // valid text, and only printed lines and messages show it as text.
  std::filesystem::path install_dir;
  std::string slug;
  std::string version;
  std::string manifest_url;
  std::string chunks_url;
  bool validate = false;
};

inline constexpr const char* kPatchingDone = "patching_done";
inline constexpr const char* kPatchingError = "patching_error";
inline constexpr const char* kLocalServerVariable = "QVL_LOCAL_SERVER";
inline constexpr const char* kLocalManifestUrl = "http://127.0.0.1:8080/local.manifest";
inline constexpr const char* kLocalChunksUrl = "http://127.0.0.1:8080/chunks";

// The waits of one job; the defaults are the launcher's, tests shorten them.
struct PatchJobSettings {
  ManifestFetchSettings manifest;
  PipelineSettings pipeline;
};

// Any unexpected failure inside (an exception) ends the job like every other
// failure: the Error state and "patching_error", never a state left at
// Patching.
void run_patch_job(PatchJob job);
void run_patch_job(PatchJob job, const PatchJobSettings& settings);

// At most one patch job runs in the process. A second one would write the
// same game.db and files, and by clearing the shared cancellation flag at its
// start it would undo a cancellation of the first. Whoever starts a job claims
// it first and keeps the claim until the job has ended; the claim is released
// when it is destroyed (or moved from and then destroyed, by its last holder).
class PatchJobClaim {
 public:
  PatchJobClaim(PatchJobClaim&& other) noexcept;
  PatchJobClaim& operator=(PatchJobClaim&&) = delete;
  PatchJobClaim(const PatchJobClaim&) = delete;
  ~PatchJobClaim();

 private:
  friend std::optional<PatchJobClaim> claim_patch_job();
  PatchJobClaim() = default;
  bool held_ = true;
};

// The claim, or none while another claim is held.
std::optional<PatchJobClaim> claim_patch_job();

inline constexpr const char* kPatchAlreadyRunning =
    "Another patch is still running. Wait until it has stopped, then try again.";

// Why a run stops at once when another launcher (another process, or
// another job's claim) is patching the edition directory `game_dir`.
std::string another_launcher_patching_text(const std::string& game_dir);

// Whether QVL_LOCAL_SERVER, lower-cased, is exactly "true", "yes" or "1";
// read at every call.
bool local_server_mode();

// `url` with a leading "http://" (exact case) turned into "https://".
std::string force_https(const std::string& url);

// Prints "Purging obsolete files", then purges game_dir + "/" + path for each
// path in order.
void purge_obsolete_files(const std::vector<std::string>& paths, const std::string& game_dir);

// An existing regular file, symbolic links followed; false on any failure.
bool is_regular_file(const std::string& path);

}  // namespace qvl
