/*
 * Turns the references each capability grants into the tables of an access check: grants by full
 * command name, scopes by id and scopes by plugin. For each capability a fresh Expander flattens
 * the references, following default sets recursively, into a list of permissions, and
 * add_permission then files that list with the capability's context and patterns. The list holds
 * pointers into the manifest table, which therefore has to stay unchanged until resolution ends.
 * The first bad reference ends everything, and the partly filled table is dropped.
 */
#include "acl/resolve.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

namespace qvl::acl {
namespace {

constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kDefaultSet = "default";

struct ResolvedPermission {
  std::string manifest_key;
  const PermissionDef* permission;
};

// Expands references into permissions, each permission at most once, in the
// order first reached.
class Expander {
 public:
  explicit Expander(const ManifestTable& manifests) : manifests_(manifests) {}

  // Capability references and set members both enter here. expand_set calls back with its own
  // manifest key, so a member without a colon is looked up in the same manifest.
  Result<void> expand(std::string_view reference, std::string_view current_key) {
    auto [key, identifier] = split_reference(reference, current_key);
    auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) {
      return fail(fmt::format("Unknown permission manifest {} in {}", key, reference));
    }
    // Tested before the permission lookup, so a permission that is itself named default cannot be
    // reached by reference.
    if (identifier == kDefaultSet) return expand_set(manifest->second);
    auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) {
      return fail(fmt::format("Unknown permission {} of manifest {}", identifier, key));
    }
    // Two references may lead to the same permission; only the first insert succeeds, so it is
    // listed once and keeps its first position.
    if (seen_.insert(key + ":" + identifier).second) {
      resolved_.push_back({key, &permission->second});
    }
    return success();
  }

  const std::vector<ResolvedPermission>& resolved() const { return resolved_; }

 private:
  // A reference with a ":" names its manifest (up to the last ":").
  static std::pair<std::string, std::string> split_reference(std::string_view reference,
                                                             std::string_view current_key) {
    // core:window:allow-close splits into manifest core:window and identifier allow-close, so
    // manifest keys may contain colons themselves.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
      return {std::string(current_key), std::string(reference)};
    }
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  }

  Result<void> expand_set(const PluginManifest& manifest) {
    if (!open_sets_.insert(manifest.key).second) {
      return fail(fmt::format("Permission set {}:default refers back to itself", manifest.key));
    }
    for (const std::string& member : manifest.default_set.references) {
      if (auto expanded = expand(member, manifest.key); !expanded) return expanded;
    }
    // Closing the set lets a later sibling reach it again, which is a repeat and not a cycle;
    // seen_ then drops the duplicates.
    open_sets_.erase(manifest.key);
    return success();
  }

  const ManifestTable& manifests_;
  std::set<std::string> seen_;
  std::set<std::string> open_sets_;  // sets being expanded, to catch cycles
  std::vector<ResolvedPermission> resolved_;
};

CommandGrant grant_for(const Capability& capability, std::optional<std::uint64_t> scope_id) {
  return CommandGrant{.context = capability.context,
                      .window_patterns = capability.window_patterns,
                      .webview_patterns = capability.webview_patterns,
                      .scope_id = scope_id};
}

void append_entries(ScopeEntries& scope, const PermissionDef& permission) {
  if (permission.scope_allow) {
    scope.allow.insert(scope.allow.end(), permission.scope_allow->begin(),
                       permission.scope_allow->end());
  }
  if (permission.scope_deny) {
    scope.deny.insert(scope.deny.end(), permission.scope_deny->begin(),
                      permission.scope_deny->end());
  }
}

void add_permission(AccessTable& table, const Capability& capability,
                    const ResolvedPermission& resolved) {
  const PermissionDef& permission = *resolved.permission;
  std::string_view plugin = plugin_of_manifest(resolved.manifest_key);
  // Without commands there is nothing to grant, so the scope is filed for the plugin as a whole
  // and the capability's patterns do not narrow it.
  if (!permission.names_commands()) {
    if (permission.carries_scope()) append_entries(table.global_scopes[std::string(plugin)], permission);
    return;
  }
  std::optional<std::uint64_t> scope_id;
  if (permission.carries_scope()) {
    // The size is read before operator[] adds the entry: an empty table gives id 1, the next
    // scoped permission gets 2. Ids stay unique as long as nothing is erased from this map.
    scope_id = table.command_scopes.size() + 1;
    append_entries(table.command_scopes[*scope_id], permission);
  }
  for (const std::string& command : permission.allowed_commands) {
    table.allowed_commands[full_command_name(resolved.manifest_key, command)].push_back(
        grant_for(capability, scope_id));
  }
  for (const std::string& command : permission.denied_commands) {
    table.denied_commands[full_command_name(resolved.manifest_key, command)].push_back(
        grant_for(capability, scope_id));
  }
}

}  // namespace

// The result is a view into the argument, so the key must outlive it.
std::string_view plugin_of_manifest(std::string_view manifest_key) {
  if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
  return manifest_key;
}

std::string full_command_name(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  return fmt::format("plugin:{}|{}", plugin_of_manifest(manifest_key), command);
}

Result<AccessTable> resolve_access_table(const ManifestTable& manifests,
                                         std::span<const Capability> capabilities) {
  AccessTable table;
  for (const Capability& capability : capabilities) {
    // A new Expander limits the once-only rule to one capability; another one granting the same
    // permission adds its own grants, with its own patterns and scope id.
    Expander expander(manifests);
    for (const std::string& reference : capability.granted) {
      if (auto expanded = expander.expand(reference, ""); !expanded) {
        return std::move(expanded).take_error();
      }
    }
    for (const ResolvedPermission& resolved : expander.resolved()) {
      add_permission(table, capability, resolved);
    }
  }
  table.has_app_manifest = manifests.contains(std::string(kAppManifestKey));
  return table;
}

}  // namespace qvl::acl
