// The shell's built-in plugins (event, opener, process, app, the window and
// webview queries, the updater slot) and the road of one invocation: the
// access check first, then the program's command handler or the plugin.
// Toolkit-free: what a plugin needs of the window it asks of a PluginHost.
// Every invocation is answered exactly once. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "acl/acl.h"
#include "app/invocation.h"
#include "common/json.h"
#include "common/result.h"
#include "context/context.h"
#include "shell/bridge.h"

namespace qvl::shell {

// The version the app plugin reports for the shell itself; it changes when
// the bridge or the plugin commands change.
inline constexpr std::string_view kShellVersion = "1.0.0";

// What the plugins reach of the running shell, on the main thread.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual const AppContext& context() const = 0;
  virtual EventListeners& listeners() = 0;
  // Hands `payload` to every page listener of `event`, in registration order.
  virtual void deliver_to_page(const std::string& event, const Json& payload) = 0;
  // Answers a query of the window plugin ("inner_size", "title", ...) or the
  // webview plugin ("webview_size", ...) about the one window.
  virtual Result<Json> window_query(std::string_view plugin, std::string_view command, const Json& args) = 0;
  // Ends the event loop once the replies already given have been handed to
  // the page; the process then exits with `code`.
  virtual void end_process(int code) = 0;
};

// Everything a plugin command gets besides its invocation.
struct PluginCall {
  PluginHost& host;
  const acl::AccessDecision& access;  // the applying grants and the scopes
  std::string_view window_label;
};

using PluginCommand = std::function<void(Invocation, const PluginCall&)>;

// The plugins the launcher registers besides the shell's own core plugins.
struct PluginSelection {
  bool opener = false;
  bool process = false;
  bool updater = false;
};

class Plugins {
 public:
  explicit Plugins(PluginSelection selection);

  // Checks `invocation` against the access table for `caller`, then hands a
  // program command to `handler` and a built-in one to its plugin. A refused
  // name runs nothing and is rejected with the access table's text; program
  // commands are accepted only from the app's own page.
  void route(Invocation invocation, const acl::Caller& caller, PluginHost& host,
             const CommandHandler& handler) const;

  // The built-in command names that have a body here, for reports and tests.
  std::set<std::string> implemented() const;

 private:
  std::map<std::string, PluginCommand, std::less<>> commands_;
  std::set<std::string, std::less<>> registered_plugins_;
  std::set<std::string, std::less<>> not_implemented_;  // present so the table can refuse them
};

// The page script of the opener: hands qualifying link clicks to
// "plugin:opener|open_url" instead of letting the window follow them.
const std::string& opener_link_script();

// "Command " + name + " is not implemented by this shell".
std::string command_not_implemented(std::string_view command);

// Refusal of a program command invoked from a page that is not the app's own.
inline constexpr std::string_view kForeignOriginRefusal = "Commands are only accepted from the launcher's own page";

// Whether an emit_to target ({"kind": ..., "label": ...} or a bare label)
// addresses the webview in window `label`. Error: the target is malformed.
Result<bool> target_reaches(const Json& target, std::string_view label);

}  // namespace qvl::shell
