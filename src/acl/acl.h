// The access check the shell runs on every invocation from a page, and the
// link opener's URL scope. The built-in access table is resolved once, on the
// first call of access_table() (call it while building the application
// context so it is ready before the shell runs) and is immutable afterwards:
// every function here may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl/model.h"
#include "common/result.h"

namespace qvl::acl {

// Who invokes: the calling window's and webview's labels and the page's
// origin (the app's own embedded page, or a remote URL).
struct Caller {
  std::string_view window_label{};
  std::string_view webview_label{};
  bool local_origin = true;
  std::string_view remote_url{};  // the page's URL when it is not local
};

enum class Verdict {
  ProgramCommand,  // no "plugin:" prefix: hand it to the command dispatcher unchecked
  Allowed,         // hand it to its plugin with the scopes below
  Refused,         // reject the page's promise with `refusal`; run nothing
};

struct AccessDecision {
  Verdict verdict = Verdict::Refused;
  std::vector<CommandGrant> grants{};          // the grants that apply (Allowed)
  std::vector<ScopeEntries> command_scopes{};  // named by those grants' scope ids
  ScopeEntries global_scope{};                 // of the command's plugin
  std::string refusal{};                       // "Command <name> not allowed by ACL"

  bool allowed() const { return verdict != Verdict::Refused; }
};

// The built-in manifests and the capability of window "main", resolved.
// Should the built-in data ever fail to resolve, the error goes to standard
// error and the table is empty, so every built-in command is refused.
const AccessTable& access_table();

AccessDecision check_access(const AccessTable& table, std::string_view command,
                            const Caller& caller);

// check_access against access_table(), for a local page or a remote one whose
// URL is not known.
AccessDecision check_access(std::string_view command, std::string_view window_label,
                            std::string_view webview_label, bool local_origin);

// The two halves of "plugin:<plugin>|<command>", for routing an allowed
// invocation to its plugin; nothing for a name of any other form.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view full_name);

// "Command " + command + " not allowed by ACL".
std::string acl_refusal_text(std::string_view command);

// Label patterns are globs: "*" any run of characters, "?" any one character.
bool label_matches(std::string_view pattern, std::string_view label);

// URL patterns: "*" stands for any run of characters; everything else,
// letter case included, must match exactly.
bool url_matches(std::string_view pattern, std::string_view url);

// The opener's decision on a URL: it may open it when some allow entry's
// "url" pattern matches and no deny entry's does. The error is
// "Not allowed to open url " + url.
Result<void> check_open_url(std::string_view url, const ScopeEntries& opener_scope);

// The same against the `opener` global scope of access_table().
Result<void> check_open_url(std::string_view url);

}  // namespace qvl::acl
