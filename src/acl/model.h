// The access list's records: permission manifests of the shell's built-in
// plugins, capabilities that grant from them, and the resolved access table.
// Plain values; an AccessTable is built once and only read afterwards, so any
// thread may read one that is no longer being built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace qvl::acl {

// One named permission of a plugin: commands it allows or denies, or a scope.
struct PermissionDef {
  std::string identifier{};
  std::vector<std::string> allowed_commands{};  // as the plugin names them
  std::vector<std::string> denied_commands{};
  std::optional<std::vector<Json>> scope_allow{};
  std::optional<std::vector<Json>> scope_deny{};

  bool names_commands() const { return !allowed_commands.empty() || !denied_commands.empty(); }
  bool carries_scope() const { return scope_allow.has_value() || scope_deny.has_value(); }
};

// A named group of references. A reference without ":" names a permission or
// set of the same manifest; "key:identifier" names one of manifest `key`
// (the part after the last ":" is the identifier).
struct PermissionSet {
  std::string identifier{};
  std::string description{};
  std::vector<std::string> references{};
};

struct PluginManifest {
  std::string key{};  // "core", "core:window", "opener", ...
  PermissionSet default_set{};
  std::map<std::string, PermissionDef> permissions{};  // by identifier
};

using ManifestTable = std::map<std::string, PluginManifest>;  // by key

// Where the calling page comes from: the app's own embedded page, or a remote
// URL. A local grant never matches a remote origin, and the reverse.
struct GrantContext {
  bool local = true;
  std::string remote_url_pattern{};  // only for remote grants; "*" = any run

  static GrantContext local_page() { return {true, {}}; }
  friend bool operator==(const GrantContext&, const GrantContext&) = default;
};

// What a window is granted, before resolution.
struct Capability {
  std::vector<std::string> window_patterns{};
  std::vector<std::string> webview_patterns{};
  GrantContext context{};
  std::vector<std::string> granted{};  // references: "core:default", "process:allow-exit"
};

struct CommandGrant {
  GrantContext context{};
  std::vector<std::string> window_patterns{};  // glob patterns on window labels
  std::vector<std::string> webview_patterns{};  // glob patterns on webview labels
  std::optional<std::uint64_t> scope_id{};  // key of AccessTable::command_scopes
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct ScopeEntries {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
  friend bool operator==(const ScopeEntries&, const ScopeEntries&) = default;
};

// The resolved list. Keys of the command maps are full names:
// "plugin:" + plugin + "|" + command.
struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands{};
  std::map<std::string, std::vector<CommandGrant>> denied_commands{};
  std::map<std::uint64_t, ScopeEntries> command_scopes{};
  std::map<std::string, ScopeEntries> global_scopes{};  // by plugin name
  bool has_app_manifest = false;  // a manifest guards the program's own commands
};

}  // namespace qvl::acl
