// The shipped access list: the thirteen manifests and the table resolved from
// the capability of window "main", compared name by name with what the page
// is meant to be granted.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/builtin.h"

namespace qvl::acl {
namespace {

using Names = std::set<std::string>;

// Allowed commands by plugin, as the page's capability must resolve.
const std::map<std::string, Names>& expected_allowed() {
  // Keyed by the plugin name without its "core:" prefix, because the resolved table names a
  // command as "plugin:" + plugin + "|" + command. The eleven entries hold 7, 4, 5, 22, 2, 8, 1,
  // 1, 11, 4 and 26 names, 91 together, and the table test checks that sum. "updater" has no entry
  // here since none of its commands is granted.
  static const std::map<std::string, Names> allowed = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "version", kShellVersionCommand}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled",
                "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                "resolve", "resolve_directory"}},
      {"process", {"exit"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
                  "title"}},
  };
  return allowed;
}

// Commands of each manifest that no granted set reaches.
const std::map<std::string, Names>& expected_ungranted() {
  // Keyed by the full manifest key, unlike the granted map, so lookups here need no prefix
  // stripping. A manifest whose commands are all granted, such as "core:menu", has no entry.
  // Together with the granted names these sets must make up the whole manifest: for "core:window",
  // 26 granted and 50 listed here give the 76 commands of its shape.
  static const std::map<std::string, Names> ungranted = {
      {"core:app", {"app_hide", "app_show", "default_window_icon",
                    "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                    "set_dock_visibility"}},
      {"core:webview", {"clear_all_browsing_data", "create_webview", "create_webview_window",
                        "print", "reparent", "set_webview_auto_resize",
                        "set_webview_background_color", "set_webview_focus",
                        "set_webview_position", "set_webview_size", "set_webview_zoom",
                        "webview_close", "webview_hide", "webview_show"}},
      {"core:window", {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
                       "request_user_attention", "set_always_on_bottom", "set_always_on_top",
                       "set_background_color", "set_badge_count", "set_badge_label",
                       "set_closable", "set_content_protected", "set_cursor_grab",
                       "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
                       "set_decorations", "set_effects", "set_enabled", "set_focus",
                       "set_focusable", "set_fullscreen", "set_icon",
                       "set_ignore_cursor_events", "set_max_size", "set_maximizable",
                       "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
                       "set_progress_bar", "set_resizable", "set_shadow",
                       "set_simple_fullscreen", "set_size", "set_size_constraints",
                       "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
                       "set_visible_on_all_workspaces", "show", "start_dragging",
                       "start_resize_dragging", "toggle_maximize", "unmaximize",
                       "unminimize"}},
      {"opener", {"open_path"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return ungranted;
}

// The sizes one manifest must have. They are written out by hand rather than derived from the name
// lists, so a command lost from both a manifest and the lists above still shows as a wrong number.
struct ManifestShape {
  std::string key;
  // Distinct command names, as commands_of gathers them, and not the number of mentions.
  size_t commands;
  size_t permissions;
  // Counts references, which need not be commands: for "opener" it is 3, two commands and one
  // permission that carries only a scope.
  size_t default_set_size;
};

// The second number is twice the first, one allow and one deny permission for each command.
// "opener" is the exception with 7 = 2 * 3 + 1, the extra one being "allow-default-urls". "core"
// has no commands or permissions of its own and only refers to the default sets of nine other
// manifests.
const std::vector<ManifestShape> kManifestShapes = {
    {"core", 0, 0, 9},          {"core:app", 14, 28, 7},   {"core:event", 4, 8, 4},
    {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22}, {"core:path", 8, 16, 8},
    {"core:resources", 1, 2, 1}, {"core:tray", 11, 22, 11}, {"core:webview", 18, 36, 4},
    {"core:window", 76, 152, 26}, {"opener", 3, 7, 3},     {"process", 2, 4, 2},
    {"updater", 4, 8, 4},
};

// Turns a command name into the spelling used in permission identifiers, so "get_all_windows"
// becomes "get-all-windows". The parameter is taken by value and changed in place, which leaves
// the caller's string alone.
std::string dashed(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// Maps a manifest key to the plugin name used in command names: "core:window" loses the five
// characters of "core:" and gives "window", while "opener" is returned unchanged. The bare key
// "core" has no colon and so also stays as it is.
std::string plugin_of(const std::string& key) {
  return key.starts_with("core:") ? key.substr(5) : key;
}

// Gathers commands from the allow lists alone. A command that had just a deny permission would be
// missing from the result, and the counts and name comparisons that use it would then fail. The
// set merges a command that several permissions allow.
Names commands_of(const PluginManifest& manifest) {
  Names commands;
  for (const auto& [id, permission] : manifest.permissions) {
    commands.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
  }
  return commands;
}

TEST(BuiltinManifests, HoldTheThirteenManifestsWithTheirSizes) {
  const ManifestTable& manifests = builtin_manifests();
  // Equal sizes here, plus finding each of the distinct expected keys below, rule out an extra
  // manifest as well as a missing one.
  ASSERT_EQ(manifests.size(), kManifestShapes.size());
  size_t total_commands = 0, total_permissions = 0;
  for (const ManifestShape& shape : kManifestShapes) {
    SCOPED_TRACE(shape.key);
    auto manifest = manifests.find(shape.key);
    // Has to stop the test, because the lines below dereference the iterator.
    ASSERT_NE(manifest, manifests.end());
    // The key is held twice, as the map key and inside the manifest, and the two must agree.
    EXPECT_EQ(manifest->second.key, shape.key);
    EXPECT_EQ(commands_of(manifest->second).size(), shape.commands);
    EXPECT_EQ(manifest->second.permissions.size(), shape.permissions);
    EXPECT_EQ(manifest->second.default_set.identifier, "default");
    EXPECT_EQ(manifest->second.default_set.description, "");
    EXPECT_EQ(manifest->second.default_set.references.size(), shape.default_set_size);
    total_commands += commands_of(manifest->second).size();
    total_permissions += manifest->second.permissions.size();
  }
  // The totals cross-check the hand-written shapes: 168 commands give 336 allow and deny
  // permissions, and the scope permission of "opener" makes 337.
  EXPECT_EQ(total_commands, 168u);
  EXPECT_EQ(total_permissions, 337u);
}

// Starts from the commands and looks up both permissions by their built names: "set_icon" must
// have "allow-set-icon" and "deny-set-icon". A manifest without commands, such as "core", passes
// through the inner loop zero times.
TEST(BuiltinManifests, GiveEveryCommandOneAllowAndOneDenyPermission) {
  for (const auto& [key, manifest] : builtin_manifests()) {
    SCOPED_TRACE(key);
    for (const std::string& command : commands_of(manifest)) {
      auto allow = manifest.permissions.find("allow-" + dashed(command));
      auto deny = manifest.permissions.find("deny-" + dashed(command));
      ASSERT_NE(allow, manifest.permissions.end()) << command;
      ASSERT_NE(deny, manifest.permissions.end()) << command;
      // Comparing with a one-element vector also fails if the permission lists a second command or
      // the same one twice, so granting one command cannot bring in another.
      EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{command});
      EXPECT_TRUE(allow->second.denied_commands.empty());
      EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{command});
      EXPECT_TRUE(deny->second.allowed_commands.empty());
      // Per-command permissions must be free of scopes. The grants expected in the resolved table
      // have no scope_id, which would not hold if one of these carried a scope.
      EXPECT_FALSE(allow->second.carries_scope());
      EXPECT_FALSE(deny->second.carries_scope());
    }
  }
}

// Requires the granted and ungranted lists to cover each manifest exactly. A command added to a
// manifest makes this fail until somebody decides which of the two lists it belongs in.
TEST(BuiltinManifests, CommandsSplitIntoGrantedAndUngranted) {
  for (const auto& [key, manifest] : builtin_manifests()) {
    // "core" just gathers the default sets of other manifests, so there are no commands to divide.
    if (key == "core") continue;
    SCOPED_TRACE(key);
    auto granted = expected_allowed().find(plugin_of(key));
    // A plugin with nothing granted starts from an empty set. For "updater" the four expected
    // names then come entirely from the ungranted list.
    Names expected = granted == expected_allowed().end() ? Names{} : granted->second;
    if (expected_ungranted().contains(key)) {
      const Names& rest = expected_ungranted().at(key);
      expected.insert(rest.begin(), rest.end());
    }
    EXPECT_EQ(commands_of(manifest), expected);
  }
}

// Manifests whose order matters here, or whose default set differs from what the page is granted,
// are written out in full. "process" lists "allow-restart" in its default although restart is
// ungranted, and "updater" has a default set of four although the page gets none of them.
TEST(BuiltinManifests, DefaultSetsListTheirMembersInOrder) {
  const std::map<std::string, std::vector<std::string>> listed = {
      {"core", {"core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app", {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                    "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:resources", {"allow-close"}},
      {"core:webview", {"allow-get-all-webviews", "allow-webview-position",
                        "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"updater", {"allow-check", "allow-download", "allow-install",
                   "allow-download-and-install"}},
  };
  for (const auto& [key, references] : listed) {
    // Compares vectors, so order and repetition count, unlike the set comparison used for the
    // remaining manifests.
    EXPECT_EQ(builtin_manifests().at(key).default_set.references, references) << key;
  }
  // The remaining defaults hold exactly the allow permissions of the granted commands.
  for (const std::string key : {"core:image", "core:menu", "core:path", "core:tray", "core:window"}) {
    Names expected;
    for (const std::string& command : expected_allowed().at(plugin_of(key))) {
      expected.insert("allow-" + dashed(command));
    }
    const auto& references = builtin_manifests().at(key).default_set.references;
    // Compared as sets, so the order of references is free for these five manifests.
    EXPECT_EQ(Names(references.begin(), references.end()), expected) << key;
    // A set would hide a reference listed twice; comparing the sizes brings such a duplicate to
    // light.
    EXPECT_EQ(references.size(), expected.size()) << key;
  }
}

// This permission names no command, so its entries cannot belong to one grant. They end up in the
// plugin-wide scope of "opener", which the last test of the table checks with the same four
// patterns.
TEST(BuiltinManifests, OpenerDefaultUrlsIsAScopeOnly) {
  const PermissionDef& urls = builtin_manifests().at("opener").permissions.at("allow-default-urls");
  EXPECT_FALSE(urls.names_commands());
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(urls.scope_allow.has_value());
  // The vector is turned into a JSON array for the comparison, so both the entries and their order
  // have to match.
  EXPECT_EQ(Json(*urls.scope_allow),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls.scope_deny.has_value());
}

// Compares complete name sets in both directions: a command that is allowed without being expected
// fails just as a missing one does.
TEST(AccessTable, AllowsExactlyTheNinetyOneCommandsBoundToMain) {
  const AccessTable& table = access_table();
  Names expected;
  for (const auto& [plugin, commands] : expected_allowed()) {
    // Builds the name in the form the table uses as its key, for example "plugin:window|theme".
    for (const std::string& command : commands) expected.insert("plugin:" + plugin + "|" + command);
  }
  // Checks the expectation itself first, so that an edit to the hand-written list cannot silently
  // change how much is granted.
  ASSERT_EQ(expected.size(), 91u);
  Names actual;
  for (const auto& [name, grants] : table.allowed_commands) actual.insert(name);
  EXPECT_EQ(actual, expected);

  // The one grant each command must have: for the local page, in window "main", with no webview
  // pattern and no scope of its own.
  const CommandGrant main_grant{.context = GrantContext::local_page(),
                                .window_patterns = {"main"},
                                .webview_patterns = {},
                                .scope_id = std::nullopt};
  for (const auto& [name, grants] : table.allowed_commands) {
    // The expected vector has one element, so a command granted twice, or also granted to a second
    // window or context, fails here.
    EXPECT_EQ(grants, std::vector<CommandGrant>{main_grant}) << name;
  }
}

TEST(AccessTable, HoldsOnlyTheOpenerScopeAndNothingElse) {
  const AccessTable& table = access_table();
  // Nothing is denied in the shipped list; commands outside it are kept out by being absent from
  // allowed_commands.
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  // None of the thirteen manifests describes the program's own commands, and the table must report
  // that.
  EXPECT_FALSE(table.has_app_manifest);
  // With exactly one entry, finding "opener" on the next line proves that no other plugin has a
  // global scope.
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const ScopeEntries& opener = table.global_scopes.at("opener");
  EXPECT_EQ(Json(opener.allow),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
}

}  // namespace
}  // namespace qvl::acl
