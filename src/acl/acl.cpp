/*
 * Decides whether a page's call may run and whether a link may be opened, by matching the caller's
 * labels, origin and URL against a resolved table. check_access looks at the kind of command
 * first, then its name, then the caller, and refuses unless some grant fits; scopes are gathered
 * just for a call that passes. Label and URL tests share one wildcard matcher. The built-in table
 * is a function-local static that is not written after it is built, so the checks read it without
 * a lock.
 */
#include "acl/acl.h"

#include <fmt/format.h>

#include <array>

#include "acl/builtin.h"
#include "acl/resolve.h"
#include "common/console.h"

namespace qvl::acl {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kOpenerPlugin = "opener";
constexpr const char* kUrlKey = "url";

// Iterative wildcard match that keeps only the last "*" as a backtrack point:
// at most pattern x text steps and no recursion, whatever the pattern holds.
bool wildcard_match(std::string_view pattern, std::string_view text, bool question_is_wild) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // The star test must come before the literal one: with pattern "*" and text "*x", a literal
    // match would use up the star on the first character and then fail on "x".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() &&
               (pattern[p] == text[t] || (question_is_wild && pattern[p] == '?'))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries after it. Pattern "*ab" on
      // "aab": "a" matches, "b" fails against the second "a", so the star takes the first "a" and
      // "ab" then matches.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view plugin_of_command(std::string_view command) {
  auto parsed = parse_plugin_command(command);
  return parsed ? parsed->plugin : std::string_view{};
}

bool context_applies(const GrantContext& context, const Caller& caller) {
  if (context.local) return caller.local_origin;
  return !caller.local_origin && url_matches(context.remote_url_pattern, caller.remote_url);
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

// One matching label is enough, so a webview inside a granted window passes whatever its own
// label. An empty pattern list matches nothing.
bool grant_applies(const CommandGrant& grant, const Caller& caller) {
  return context_applies(grant.context, caller) &&
         (any_label_matches(grant.window_patterns, caller.window_label) ||
          any_label_matches(grant.webview_patterns, caller.webview_label));
}

AccessDecision refused(std::string_view command) {
  return AccessDecision{.verdict = Verdict::Refused, .refusal = acl_refusal_text(command)};
}

AccessDecision allowed_with_scopes(const AccessTable& table, std::string_view command,
                                   std::vector<CommandGrant> grants) {
  AccessDecision decision{.verdict = Verdict::Allowed, .grants = std::move(grants)};
  // Walks decision.grants because the parameter has been moved from. A grant with no scope id, or
  // with an id the table lacks, adds no scope.
  for (const CommandGrant& grant : decision.grants) {
    if (!grant.scope_id) continue;
    if (auto scope = table.command_scopes.find(*grant.scope_id); scope != table.command_scopes.end()) {
      decision.command_scopes.push_back(scope->second);
    }
  }
  auto global = table.global_scopes.find(std::string(plugin_of_command(command)));
  if (global != table.global_scopes.end()) decision.global_scope = global->second;
  return decision;
}

bool any_url_entry_matches(const std::vector<Json>& entries, std::string_view url) {
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto pattern = entry.find(kUrlKey);
    if (pattern != entry.end() && pattern->is_string() &&
        url_matches(pattern->get_ref<const std::string&>(), url)) {
      return true;
    }
  }
  return false;
}

AccessTable resolve_builtin_table() {
  std::array<Capability, 1> capabilities{main_window_capability()};
  Result<AccessTable> table = resolve_access_table(builtin_manifests(), capabilities);
  if (!table) {
    console::err("Failed to resolve the access list: " + table.error());
    // With both command maps empty and has_app_manifest false, plugin commands are refused while
    // the program's own commands still reach the dispatcher.
    return AccessTable{};
  }
  return std::move(table).value();
}

}  // namespace

const AccessTable& access_table() {
  static const AccessTable table = resolve_builtin_table();
  return table;
}

std::optional<PluginCommand> parse_plugin_command(std::string_view full_name) {
  if (!full_name.starts_with(kPluginPrefix)) return std::nullopt;
  full_name.remove_prefix(kPluginPrefix.size());
  auto bar = full_name.find('|');
  // Both halves must be non-empty: "plugin:|x" and "plugin:x|" are rejected. The views returned
  // point into the caller's string, which must outlive them.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == full_name.size()) return std::nullopt;
  return PluginCommand{full_name.substr(0, bar), full_name.substr(bar + 1)};
}

std::string acl_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  return wildcard_match(pattern, label, true);
}

bool url_matches(std::string_view pattern, std::string_view url) {
  // "?" stays literal here because it starts the query part of a URL.
  return wildcard_match(pattern, url, false);
}

AccessDecision check_access(const AccessTable& table, std::string_view command,
                            const Caller& caller) {
  bool is_plugin_command = command.starts_with(kPluginPrefix);
  if (!is_plugin_command && !table.has_app_manifest) {
    return AccessDecision{.verdict = Verdict::ProgramCommand};
  }
  std::string name(command);
  // A denied name is refused for every caller, before any grant is looked at; the context and
  // labels stored with the denial are not consulted.
  if (table.denied_commands.contains(name)) return refused(command);
  auto entry = table.allowed_commands.find(name);
  if (entry == table.allowed_commands.end()) return refused(command);
  std::vector<CommandGrant> applying;
  for (const CommandGrant& grant : entry->second) {
    if (grant_applies(grant, caller)) applying.push_back(grant);
  }
  if (applying.empty()) return refused(command);
  if (!is_plugin_command) {
    AccessDecision decision = allowed_with_scopes(table, command, std::move(applying));
    // Replaces the Allowed verdict so the call still goes to the dispatcher, but keeps the grants
    // and scopes found.
    decision.verdict = Verdict::ProgramCommand;
    return decision;
  }
  return allowed_with_scopes(table, command, std::move(applying));
}

AccessDecision check_access(std::string_view command, std::string_view window_label,
                            std::string_view webview_label, bool local_origin) {
  // remote_url stays empty, so a remote caller fits just those URL patterns that match empty text,
  // such as "*".
  return check_access(access_table(), command,
                      Caller{.window_label = window_label,
                             .webview_label = webview_label,
                             .local_origin = local_origin});
}

Result<void> check_open_url(std::string_view url, const ScopeEntries& opener_scope) {
  if (any_url_entry_matches(opener_scope.allow, url) &&
      !any_url_entry_matches(opener_scope.deny, url)) {
    return success();
  }
  return fail(fmt::format("Not allowed to open url {}", url));
}

Result<void> check_open_url(std::string_view url) {
  static const ScopeEntries no_scope;
  const auto& scopes = access_table().global_scopes;
  auto opener = scopes.find(std::string(kOpenerPlugin));
  return check_open_url(url, opener == scopes.end() ? no_scope : opener->second);
}

}  // namespace qvl::acl
