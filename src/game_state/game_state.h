// The launcher's one current game state (GAME_STATE), its records and their
// exact JSON, and the patch cancellation flag (CANCEL_FLAG).
// Any thread may store or read the state; the store's lock is never held
// while the "game_state_changed" event is emitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"

namespace qvl {

class AppHandle;

struct FetchingManifest {};
struct ValidatingFiles {
  std::uint64_t files_checked = 0;
  std::uint64_t files_total = 0;
};
struct PlanningWork {};
using ScanProgress = std::variant<FetchingManifest, ValidatingFiles, PlanningWork>;

struct DownloadProgress {
  std::uint64_t bytes_current = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_saved = 0;
  double speed = 0;  // bytes per second; null in JSON when not finite
};

struct AssemblyProgress {
  std::uint64_t files_current = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_current = 0;
  std::uint64_t bytes_total = 0;
};

struct Scanning {
  ScanProgress progress;
};
struct Processing {
  DownloadProgress download;
  AssemblyProgress assembly;
};
struct Cancelling {};
using PatchPhase = std::variant<Scanning, Processing, Cancelling>;

struct NotInstalled {};
struct Ready {
  std::string version;
};
struct Patching {
  PatchPhase phase;
};
struct ErrorState {  // the "Error" variant
  std::string message;
  bool can_retry = true;
};
using GameState = std::variant<NotInstalled, Ready, Patching, ErrorState>;

inline constexpr const char* kGameStateChanged = "game_state_changed";

Json to_json(const DownloadProgress& progress);
Json to_json(const AssemblyProgress& progress);
Json to_json(const ScanProgress& progress);
Json to_json(const PatchPhase& phase);
Json to_json(const GameState& state);

// Stores `state` as the current one, then emits "game_state_changed".
void set_game_state(AppHandle& app, const GameState& state);

// How a stage that needs nothing else of the application publishes the state
// it reaches; in the launcher, set_game_state through its handle.
using GameStatePublisher = std::function<void(const GameState&)>;

// A publisher that calls set_game_state through `app`, which must outlive it.
GameStatePublisher game_state_publisher(AppHandle& app);

// A copy of the current state; none before the first store.
std::optional<GameState> current_game_state();

// After a cancelled patch: Patching{Cancelling}, then NotInstalled or
// Ready{stored version} from launcher.db.
void reset_game_state(AppHandle& app, const std::string& slug, const std::string& target_version);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The process-wide cancellation flag, created false on first use.
CancelFlag cancel_flag();

// The body of the cancel_patch command: sets the flag and says so.
void cancel_patch();

}  // namespace qvl
