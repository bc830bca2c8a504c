/*
 * Keeps the latest game state for the whole process and announces each change as a JSON event.
 * set_game_state() stores the state under a mutex and then emits it through the to_json()
 * overloads, which nest from the state down to its phase and progress; current_game_state() reads
 * back a copy. Separately, one shared atomic flag carries a cancel request from cancel_patch() to
 * whoever holds the pointer from cancel_flag().
 */
#include "game_state/game_state.h"

#include <cmath>
#include <mutex>

#include "app/app_handle.h"
#include "common/console.h"
#include "settings/settings.h"

namespace qvl {

// Merges several lambdas into one visitor by inheriting their call operators. std::visit then
// needs a match for each alternative, so adding one to a variant without a lambda here fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Json to_json(const DownloadProgress& p) {
  Json j = Json::object();
  j["bytesCurrent"] = p.bytes_current;
  j["bytesTotal"] = p.bytes_total;
  j["bytesSaved"] = p.bytes_saved;
  // JSON has no way to write infinity or NaN, so such a speed is sent as null.
  j["speed"] = std::isfinite(p.speed) ? Json(p.speed) : Json(nullptr);
  return j;
}

Json to_json(const AssemblyProgress& p) {
  Json j = Json::object();
  j["filesCurrent"] = p.files_current;
  j["filesTotal"] = p.files_total;
  j["bytesCurrent"] = p.bytes_current;
  j["bytesTotal"] = p.bytes_total;
  return j;
}

Json to_json(const ScanProgress& progress) {
  return std::visit(Overloaded{
                        [](const FetchingManifest&) { return Json{{"status", "FetchingManifest"}}; },
                        [](const ValidatingFiles& v) {
                          // The counts sit beside "status", not under a "data" key as in the
                          // outermost object; readers of the event depend on these key names.
                          Json j = Json::object();
                          j["status"] = "ValidatingFiles";
                          j["files_checked"] = v.files_checked;
                          j["files_total"] = v.files_total;
                          return j;
                        },
                        [](const PlanningWork&) { return Json{{"status", "PlanningWork"}}; },
                    },
                    progress);
}

Json to_json(const PatchPhase& phase) {
  return std::visit(Overloaded{
                        [](const Scanning& s) {
                          Json j = Json::object();
                          j["phase"] = "Scanning";
                          j["progress"] = to_json(s.progress);
                          return j;
                        },
                        [](const Processing& p) {
                          Json j = Json::object();
                          j["phase"] = "Processing";
                          j["download"] = to_json(p.download);
                          j["assembly"] = to_json(p.assembly);
                          return j;
                        },
                        [](const Cancelling&) { return Json{{"phase", "Cancelling"}}; },
                    },
                    phase);
}

Json to_json(const GameState& state) {
  // The levels nest: patching while the manifest is fetched gives type "Patching",
  // data.phase.phase "Scanning" and data.phase.progress.status "FetchingManifest". NotInstalled
  // carries no "data" key.
  return std::visit(Overloaded{
                        [](const NotInstalled&) { return Json{{"type", "NotInstalled"}}; },
                        [](const Ready& r) {
                          Json j = Json::object();
                          j["type"] = "Ready";
                          j["data"] = Json{{"version", r.version}};
                          return j;
                        },
                        [](const Patching& p) {
                          Json j = Json::object();
                          j["type"] = "Patching";
                          j["data"] = Json{{"phase", to_json(p.phase)}};
                          return j;
                        },
                        [](const ErrorState& e) {
                          Json data = Json::object();
                          data["message"] = e.message;
                          data["can_retry"] = e.can_retry;
                          Json j = Json::object();
                          j["type"] = "Error";
                          j["data"] = std::move(data);
                          return j;
                        },
                    },
                    state);
}

namespace {
struct GameStateStore {
  std::mutex mutex;
  // Empty until the first set_game_state(), which differs from a stored NotInstalled.
  std::optional<GameState> state;
};
std::atomic<GameStateStore*> g_store{nullptr};

GameStateStore& store() {
  static GameStateStore instance;
  // Published only after construction; the release store pairs with the acquire load in
  // current_game_state(), so a reader that sees the pointer sees a complete store.
  g_store.store(&instance, std::memory_order_release);
  return instance;
}
}  // namespace

void set_game_state(AppHandle& app, const GameState& state) {
  {
    // The inner block frees the mutex before the event goes out, so a listener that calls
    // current_game_state() does not deadlock.
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.state = state;
  }
  // The store is already updated, whatever becomes of the event.
  emit_ignoring_failure(app, kGameStateChanged, to_json(state));
}

GameStatePublisher game_state_publisher(AppHandle& app) {
  // The app is captured by reference and must outlive the returned publisher.
  return [&app](const GameState& state) { set_game_state(app, state); };
}

std::optional<GameState> current_game_state() {
  GameStateStore* s = g_store.load(std::memory_order_acquire);
  if (!s) return std::nullopt;  // never created: do not create it here
  std::lock_guard lock(s->mutex);
  return s->state;
}

void reset_game_state(AppHandle& app, const std::string& slug, const std::string& target_version) {
  // Cancelling is published first, so it is the visible state while the stored version is looked
  // up.
  set_game_state(app, Patching{Cancelling{}});
  auto stored = get_game_version(slug);
  // With target "1.2", a stored "1.1" leads to Ready with "1.1", while a stored "1.2", an empty
  // version or none leads to NotInstalled.
  if (!stored || stored->empty() || *stored == target_version) {
    set_game_state(app, NotInstalled{});
  } else {
    set_game_state(app, Ready{*stored});
  }
}

CancelFlag cancel_flag() {
  // Callers get copies of one shared pointer, so they all see the same flag.
  static CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

void cancel_patch() {
  // exchange() sets the flag and returns its old value in one step, so of two simultaneous calls
  // on a clear flag just one prints "Cancellation requested".
  bool was_set = cancel_flag()->exchange(true);
  console::out_flushed(was_set ? "Cancellation already in progress, please wait..." : "Cancellation requested");
}

}  // namespace qvl
