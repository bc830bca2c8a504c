/*
 * Resolves an edition's slug to a directory beside the launcher and answers from the files there
 * whether that edition is installed, needs a patch or can start. The slug goes through
 * game_install_dir, whose failure turns into false in the yes/no checks and into an error in
 * start_game. The install status and game state combine those checks with the stored version, and
 * an incomplete-patch marker overrules both. The started game sits in one mutex-guarded cell:
 * start_game fills it, is_game_running polls it, and check_for_updates asks that before it starts
 * a task.
 */
#include "editions/editions.h"

#include <mutex>
#include <optional>

#include "common/console.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "updater/self_update.h"

namespace qvl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSlugEmpty = "Game slug is empty";
constexpr const char* kInvalidSlugPrefix = "Invalid game slug: ";
constexpr const char* kBinaryPathPrefix = "Failed to resolve launcher binary path: ";
constexpr const char* kInstallDirPrefix = "Failed to resolve launcher install directory from ";
constexpr const char* kExecutableNotFoundPrefix = "Game executable not found at ";
constexpr const char* kStartFailedPrefix = "Failed to start game at ";
constexpr const char* kTokenArgument = "--token";
constexpr const char* kSkipGameRunning = "Skipping update check - game is currently running";
constexpr const char* kSkipPatching = "Skipping update check - game patching in progress";

constexpr const char* kStatusNotInstalled = "NOT_INSTALL";
constexpr const char* kStatusNeedsPatch = "NEEDS_PATCH";
constexpr const char* kStatusReady = "READY";

constexpr std::string_view kExtendedLengthPrefix = "\\\\?\\";
constexpr std::string_view kExtendedLengthUncPrefix = "\\\\?\\UNC\\";

// A slug names exactly one direct child of the launcher's directory: no
// separator, no parent step, no drive or stream colon, not the directory
// itself, and no NUL that would cut the path short.
bool names_direct_child(std::string_view slug) {
  // The explicit length 4 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return slug.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         slug.find("..") == std::string_view::npos && slug != ".";
}

// GAME_PROCESS: the game that the last successful start_game started.
struct GameProcessCell {
  std::mutex mutex;
  std::optional<platform::ChildProcess> process;
};

GameProcessCell& game_process_cell() {
  // Built on the first call, and the language makes that first initialization thread-safe.
  static GameProcessCell cell;
  return cell;
}

}  // namespace

std::string strip_extended_length_prefix(std::string_view dir_text) {
  // The longer prefix has to be tried first because it begins with the shorter one:
  // `\\?\UNC\srv\games` would otherwise come out as `UNC\srv\games` instead of `\\srv\games`.
  if (dir_text.starts_with(kExtendedLengthUncPrefix)) {
    return "\\\\" + std::string(dir_text.substr(kExtendedLengthUncPrefix.size()));
  }
  if (dir_text.starts_with(kExtendedLengthPrefix)) return std::string(dir_text.substr(kExtendedLengthPrefix.size()));
  return std::string(dir_text);
}

Result<fs::path> game_install_dir(const AppHandle& app, const std::string& slug) {
  if (slug.empty()) return fail(kSlugEmpty);
  if (!names_direct_child(slug)) return fail(kInvalidSlugPrefix + slug);
  auto executable = app.executable_path();
  if (!executable) return fail(kBinaryPathPrefix + executable.error());
  // A bare root such as "/" has no relative path, and a lone file name such as "launcher" has no
  // parent path; neither gives a directory to put the editions in.
  if (!executable->has_relative_path() || !executable->has_parent_path()) {
    return fail(kInstallDirPrefix + executable->string());
  }
  fs::path launcher_dir(strip_extended_length_prefix(executable->parent_path().native()));
  return launcher_dir / slug;
}

bool is_game_installed(const AppHandle& app, const std::string& slug) {
  auto dir = game_install_dir(app, slug);
  if (!dir) return false;
  // With an error code the file queries report false on trouble, such as a missing directory,
  // instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(*dir / kGameExecutableName, ec) && fs::is_regular_file(*dir / kGameDbFileName, ec);
}

bool has_incomplete_patch_marker(const AppHandle& app, const std::string& slug) {
  auto dir = game_install_dir(app, slug);
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / kIncompletePatchMarkerName, ec);
}

// The marker is reached without following links: a link planted under its
// name is replaced (or removed), never written through. Failures are ignored.
void set_incomplete_patch_marker(const fs::path& dir, bool on) {
  auto edition = platform::Directory::open(dir);
  if (!edition) return;
  if (on) {
    (void)edition->replace_with_file(kIncompletePatchMarkerName, "1");
    return;
  }
  (void)edition->remove_file(kIncompletePatchMarkerName);  // a directory of that name stays
}

Result<std::string> get_install_status(const AppHandle& app, const std::string& slug,
                                       const std::string& check_version) {
  // The marker is tested first, so a half-patched edition reports as not installed even when both
  // of its files and a matching version are present.
  if (has_incomplete_patch_marker(app, slug)) return std::string(kStatusNotInstalled);
  auto stored = get_game_version(slug);
  // A version that could not be read is treated like one that was never stored.
  std::string stored_version = stored.value_or("");
  if (!is_game_installed(app, slug)) return std::string(kStatusNotInstalled);
  if (check_version == stored_version) return std::string(kStatusReady);
  if (stored_version.empty()) return std::string(kStatusNotInstalled);
  // Both files exist and a different version is stored, for example "1.2" when check_version is
  // "1.3". The test is for inequality only, so a stored version newer than the asked one lands
  // here too.
  return std::string(kStatusNeedsPatch);
}

GameState get_game_state(const AppHandle& app, const std::string& slug) {
  // The stored state is not tied to a slug here, so a running or failed patch is reported
  // whichever edition is asked about. Other stored states are ignored and worked out afresh below.
  if (auto current = current_game_state();
      current && (std::holds_alternative<Patching>(*current) || std::holds_alternative<ErrorState>(*current))) {
    return *current;
  }
  if (has_incomplete_patch_marker(app, slug)) return NotInstalled{};
  bool installed = is_game_installed(app, slug);
  auto stored = get_game_version(slug);
  if (!stored) return NotInstalled{};
  if (installed && !stored->empty()) return Ready{*stored};
  return NotInstalled{};
}

Result<void> start_game(const AppHandle& app, const std::string& slug, const std::string& token) {
  auto dir = game_install_dir(app, slug);
  if (!dir) return std::move(dir).take_error();
  fs::path executable = *dir / kGameExecutableName;
  std::error_code ec;
  // Checked before starting so that a missing file gets its own message, apart from a failed
  // start.
  if (!fs::is_regular_file(executable, ec)) return fail(kExecutableNotFoundPrefix + executable.string());
  auto child = platform::start_game_executable(executable, {kTokenArgument, token}, *dir);
  if (!child) return fail(kStartFailedPrefix + executable.string() + ": " + child.error());

  std::optional<platform::ChildProcess> replaced;  // released after the lock
  auto& cell = game_process_cell();
  {
    std::lock_guard lock(cell.mutex);
    // Moving out leaves the optional engaged with a moved-from process; emplace then destroys that
    // remnant and builds the new one in place.
    replaced = std::move(cell.process);
    cell.process.emplace(std::move(*child));
  }
  return success();
}

// A process that has exited stays in the cell until the next start, so the answer comes from
// polling each time. Any poll result other than Running counts as not running.
bool is_game_running() {
  auto& cell = game_process_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.process) return false;
  return cell.process->poll_exit() == platform::ExitQuery::Running;
}

UpdateCheck check_for_updates(const App& app) {
  // The game is asked about first, so when a patch is also in progress the result is
  // SkippedGameRunning and only that line is printed.
  if (is_game_running()) {
    console::out_flushed(kSkipGameRunning);
    return UpdateCheck::SkippedGameRunning;
  }
  if (auto current = current_game_state(); current && std::holds_alternative<Patching>(*current)) {
    console::out_flushed(kSkipPatching);
    return UpdateCheck::SkippedPatching;
  }
  // Started says only that the task was launched; what the check finds is not reported through
  // this return value.
  start_update_task(app, check_for_updates_task);
  return UpdateCheck::Started;
}

}  // namespace qvl
