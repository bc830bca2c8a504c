/*
 * Turns an update state into the JSON object that describes it: a "status" name and, for some
 * states, one field more. The visitor has a handler for each kind of state, so a kind added to the
 * variant without one does not compile.
 */
#include "updater/update_state.h"

namespace qvl {

namespace {

// Gathers the call operators of several lambdas in one object, so that overload resolution picks
// the handler by the state's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Json status(const char* name) { return Json{{"status", name}}; }

}  // namespace

Json to_json(const UpdateProgress& progress) {
  Json j = Json::object();
  j["downloaded"] = progress.downloaded;
  // An unknown total is written as null, so the key is present either way.
  j["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return j;
}

Json to_json(const UpdateState& state) {
  return std::visit(Overloaded{
                        [](const UpdateChecking&) { return status("Checking"); },
                        [](const UpdateAvailable& a) {
                          Json j = status("Available");
                          j["version"] = a.version;
                          return j;
                        },
                        [](const UpdateDownloading& d) {
                          Json j = status("Downloading");
                          j["progress"] = to_json(d.progress);
                          return j;
                        },
                        [](const UpdateReady&) { return status("Ready"); },
                        [](const UpdateError& e) {
                          Json j = status("Error");
                          j["message"] = e.message;
                          return j;
                        },
                        [](const UpdateNone&) { return status("NoUpdate"); },
                    },
                    state);
}

}  // namespace qvl
