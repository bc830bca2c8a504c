#include "patcher/patch_job.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "common/console.h"
#include "common/edition_files.h"
#include "common/text.h"
#include "database/game_db.h"
#include "editions/editions.h"
#include "game_state/game_state.h"
#include "platform/directory.h"
#include "platform/directory_claim.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "validation/file_hash.h"
#include "validation/validation.h"

namespace qvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHttpScheme = "http://";
constexpr const char* kHttpsScheme = "https://";

// True while a PatchJobClaim is held.
std::atomic<bool> patch_job_claimed{false};

// How the job ends after a failure: the message on standard error (unless the
// pipeline printed it already), the Error state and "patching_error".
void fail_job(AppHandle& app, const std::string& message, bool already_printed = false) {
  // The steps' lines leave the buffer now either way: in a log of both
  // streams the error must follow the step it ended, not a line still
  // waiting in the buffer before it.
  if (already_printed) {
    console::flush();
  } else {
    console::err(message);
  }
  set_game_state(app, ErrorState{message, true});
  emit_ignoring_failure(app, kPatchingError, Json(message));  // the job has ended either way
}

void end_cancelled(AppHandle& app, const PatchJob& job, const char* line) {
  console::out(line);
  reset_game_state(app, job.slug, job.version);
}

std::string choose_url(const char* local_url, const char* notice, const std::string& job_url) {
  if (!local_server_mode()) return force_https(job_url);
  console::out(fmt::format("{}{}", notice, local_url));
  return local_url;
}

// The deletions go to the disk before the records of the deleted files are
// removed. Those removals are committed without a sync, yet the system may
// write the log's pages out at any moment: one on the disk ahead of its
// deletion would leave a file that no record names and no later run deletes.
// One sync per folder that lost a file; a folder that does not open (gone, or
// a link) had nothing deleted in it.
Result<void> sync_purged_folders(const std::vector<std::string>& paths, const std::string& game_dir) {
  if (paths.empty()) return success();
  auto edition = platform::Directory::open(game_dir);
  if (!edition) return fail(fmt::format("Failed to open game directory {}: {}", display_path(game_dir), edition.error()));
  std::set<std::string_view> folders;
  for (const auto& path : paths) {
    std::size_t slash = path.rfind('/');
    folders.insert(slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash));
  }
  for (std::string_view folder : folders) {
    auto synced = [&]() -> Result<void> {
      if (folder.empty()) return edition->sync();
      auto opened = edition->open_directory(folder);
      return opened ? opened->sync() : success();
    }();
    if (!synced) {
      return fail(fmt::format("Failed to flush folder {}: {}", display_path(fmt::format("{}/{}", game_dir, folder)),
                              synced.error()));
    }
  }
  return success();
}

// Steps after a completed pipeline: obsolete files, the version, the marker.
Result<void> finish_completed(GameDb& db, const PatchJob& job, const std::string& game_dir,
                              const std::vector<FileSpec>& files) {
  auto obsolete = find_obsolete_files(db, files);
  if (!obsolete) return fail(fmt::format("Failed to find obsolete files: {}", obsolete.error()));
  purge_obsolete_files(*obsolete, game_dir);
  if (auto synced = sync_purged_folders(*obsolete, game_dir); !synced) return synced;
  console::out("Purging obsolete files from database");
  for (const auto& path : *obsolete) {
    console::out(fmt::format("Purging obsolete file {} from database", path));
    if (auto purged = purge_file_records(db, path); !purged) {
      return fail(fmt::format("Failed to purge obsolete file {} from database: {}", path, purged.error()));
    }
  }
  // Records are committed without a sync of their own. Before the version
  // says the edition is installed, they go to the disk, with the removals
  // just made: otherwise a power loss could leave an installed edition whose
  // game.db knows none of its files, or still lists files already deleted.
  if (auto synced = sync_all_commits(db); !synced) {
    return fail(fmt::format("Failed to sync game database: {}", synced.error()));
  }
  if (auto stored = set_game_version(job.slug, job.version); !stored) {
    return fail(fmt::format("Failed to store the installed version: {}", stored.error()));
  }
  set_incomplete_patch_marker(job.install_dir, false);
  return success();
}

}  // namespace

PatchJobClaim::PatchJobClaim(PatchJobClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }

PatchJobClaim::~PatchJobClaim() {
  if (held_) patch_job_claimed.store(false);
}

std::optional<PatchJobClaim> claim_patch_job() {
  if (patch_job_claimed.exchange(true)) return std::nullopt;
  return PatchJobClaim();
}

std::string another_launcher_patching_text(const std::string& game_dir) {
  return fmt::format("Another launcher is patching {}. Wait until it has stopped, then try again.",
                     display_path(game_dir));
}

bool local_server_mode() {
  const char* value = std::getenv(kLocalServerVariable);
  if (!value) return false;
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "true" || lowered == "yes" || lowered == "1";
}

std::string force_https(const std::string& url) {
  if (!url.starts_with(kHttpScheme)) return url;
  return kHttpsScheme + url.substr(std::char_traits<char>::length(kHttpScheme));
}

void purge_obsolete_files(const std::vector<std::string>& paths, const std::string& game_dir) {
  console::out("Purging obsolete files");
  for (const auto& path : paths) purge_file(game_dir, path);
}

bool is_regular_file(const std::string& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);  // a missing path is no error, just not a file
  return !error && fs::is_regular_file(status);
}

void run_patch_job(PatchJob job) { run_patch_job(std::move(job), PatchJobSettings{}); }

namespace {

void run_job_steps(const PatchJob& job, const PatchJobSettings& settings) {
  AppHandle& app = *job.app;
  const CancelFlag cancel = cancel_flag();
  cancel->store(false);
  // The system's own path, unchanged; display_path only where it is shown.
  const std::string game_dir = job.install_dir.native();

  if (auto created = platform::create_directories(job.install_dir); !created) {
    return fail_job(app, fmt::format("Failed to create game directory {}: {}", display_path(game_dir), created.error()));
  }
  // Held to the end of the run: a second launcher patching the same
  // directory would write the same files, bundles and game.db under this one.
  auto claim = platform::claim_directory(job.install_dir);
  if (claim && !*claim) return fail_job(app, another_launcher_patching_text(game_dir));
  if (!claim) console::out(fmt::format("Patching {} without a lock on it: {}", display_path(game_dir), claim.error()));
  set_incomplete_patch_marker(job.install_dir, true);
  auto db = open_game_db(job.install_dir / kGameDbFileName);
  if (!db) return fail_job(app, fmt::format("Failed to open game database: {}", db.error()));
  set_game_state(app, Patching{Scanning{FetchingManifest{}}});

  if (job.validate) {
    auto validated = validate_files(game_dir, *db, game_state_publisher(app), cancel);
    if (!validated) return fail_job(app, fmt::format("Failed to validate files: {}", validated.error()));
    if (*validated) return end_cancelled(app, job, "Patching cancelled during validation");
  }
  if (cancel->load()) return end_cancelled(app, job, "Patching cancelled before processing");

  std::string manifest_url = choose_url(kLocalManifestUrl, "🔧 Local server mode enabled - using manifest from: ",
                                        job.manifest_url);
  std::string chunks_url = choose_url(kLocalChunksUrl, "🔧 Local server mode enabled - using chunks from: ",
                                      job.chunks_url);
  auto files = load_manifest(manifest_url, game_state_publisher(app), settings.manifest);
  if (!files) return fail_job(app, "Failed to load manifest: " + files.error());

  PatchOutcome outcome = run_patch_pipeline(*files, *db, game_dir, chunks_url, cancel, app, settings.pipeline);
  if (std::holds_alternative<PatchCancelled>(outcome)) return end_cancelled(app, job, "Patching cancelled.");
  if (auto* failed = std::get_if<PatchFailed>(&outcome)) return fail_job(app, failed->message, true);

  console::out("Patching done.");
  if (auto finished = finish_completed(*db, job, game_dir, *files); !finished) return fail_job(app, finished.error());
  set_game_state(app, Ready{job.version});
  emit_ignoring_failure(app, kPatchingDone, Json(true));
}

}  // namespace

void run_patch_job(PatchJob job, const PatchJobSettings& settings) {
  // An exception is no way for a job to end: the state would stay Patching
  // (and later update checks skipped) until the launcher restarts.
  try {
    run_job_steps(job, settings);
  } catch (const std::exception& error) {
    fail_job(*job.app, fmt::format("Patching failed unexpectedly: {}", error.what()));
  } catch (...) {
    fail_job(*job.app, "Patching failed unexpectedly");
  }
}

}  // namespace qvl
