// Every plugin manifest but `core` gives each command of its plugin the pair
// "allow-<name>" / "deny-<name>" (underscores as dashes); the tables below list
// the commands and each default set, and the code derives the pairs.
#include "acl/builtin.h"

#include <string_view>
#include <vector>

namespace qvl::acl {
namespace {

// One row of the table below. The views point at string literals, which live as long as the
// program; build_manifest copies them into owning strings, so a row must not be given a view of a
// temporary string.
struct ManifestSource {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> default_set;
};

// Default sets listed as shipped; order is kept.
const std::vector<ManifestSource>& manifest_sources() {
  // "core" has no commands of its own: its default set points at nine other default sets, and
  // "core:path:default" splits at the last colon into manifest "core:path" and identifier
  // "default". In the other rows a default set entry must equal the derived permission name, so
  // "emit_to" is listed as "allow-emit-to". A command left out of the default set, such as
  // "open_path", still gets its pair but is not granted by default.
  static const std::vector<ManifestSource> sources = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default",
        "core:webview:default", "core:app:default", "core:image:default",
        "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"version", "name", kShellVersionCommand, "identifier", "bundle_type",
        "register_listener", "remove_listener", "app_hide", "app_show",
        "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
        "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
        "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
        "allow-remove-at", "allow-items", "allow-get", "allow-popup",
        "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
        "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
        "basename", "is_absolute"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
        "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
        "set_show_menu_on_left_click"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
        "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
        "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size",
        "internal_toggle_devtools", "create_webview", "create_webview_window",
        "webview_close", "webview_show", "webview_hide", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_zoom",
        "set_webview_auto_resize", "set_webview_background_color", "reparent",
        "print", "clear_all_browsing_data"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {// queries the page may make
        "get_all_windows", "scale_factor", "inner_position", "outer_position",
        "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
        "is_focused", "is_decorated", "is_resizable", "is_maximizable",
        "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme", "is_always_on_top",
        "internal_toggle_maximize",
        // changes the page may not make
        "create", "center", "request_user_attention", "set_enabled", "set_resizable",
        "set_maximizable", "set_minimizable", "set_closable", "set_title", "maximize",
        "unmaximize", "minimize", "unminimize", "show", "hide", "close", "destroy",
        "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
        "set_always_on_bottom", "set_visible_on_all_workspaces",
        "set_content_protected", "set_size", "set_min_size", "set_max_size",
        "set_size_constraints", "set_position", "set_fullscreen",
        "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar",
        "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
        "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
        "start_resize_dragging", "set_progress_bar", "set_badge_count",
        "set_overlay_icon", "set_badge_label", "set_icon", "set_title_bar_style",
        "set_theme", "toggle_maximize", "set_background_color"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
        "allow-outer-position", "allow-inner-size", "allow-outer-size",
        "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
        "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
        "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
        "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top",
        "allow-internal-toggle-maximize"}},
      {"opener",
       {"open_url", "reveal_item_in_dir", "open_path"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return sources;
}

// Works on its own copy, so the command keeps its underscores: "remove_by_id" gives
// "remove-by-id". Two commands that differ just in "_" against "-" would end up with the same
// permission name.
std::string dashed(std::string_view command) {
  std::string name(command);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// Dashes go into the identifier alone. The command lists keep the plugin's own spelling, because
// that is the name a page's call carries: "allow-emit-to" allows "emit_to".
void add_command_pair(PluginManifest& manifest, std::string_view command) {
  PermissionDef allow{.identifier = "allow-" + dashed(command)};
  allow.allowed_commands.emplace_back(command);
  // No default set in the table and no entry of main_window_capability names a deny permission, so
  // these have no effect until a reference to one is added.
  PermissionDef deny{.identifier = "deny-" + dashed(command)};
  deny.denied_commands.emplace_back(command);
  // Reading the identifier and moving the record in one call works because std::move is just a
  // cast and the map's pair builds its key first, while the string is still intact. If the key is
  // already present, emplace keeps the earlier permission and drops this one.
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// The opener's URL scope: which links it may hand to the default browser.
PermissionDef opener_default_urls() {
  PermissionDef urls{.identifier = "allow-default-urls"};
  urls.scope_allow = std::vector<Json>{
      Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
      Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
  return urls;
}

// Default set references are copied in row order and are not checked here against the permissions,
// so a misspelt name passes through this step unnoticed.
PluginManifest build_manifest(const ManifestSource& source) {
  PluginManifest manifest{.key = std::string(source.key)};
  manifest.default_set.identifier = "default";
  for (std::string_view reference : source.default_set) {
    manifest.default_set.references.emplace_back(reference);
  }
  for (std::string_view command : source.commands) add_command_pair(manifest, command);
  // The opener's default set names "allow-default-urls", which no command yields, so the pairs
  // alone would leave that reference without a permission.
  if (source.key == "opener") {
    PermissionDef urls = opener_default_urls();
    manifest.permissions.emplace(urls.identifier, std::move(urls));
  }
  return manifest;
}

}  // namespace

const ManifestTable& builtin_manifests() {
  static const ManifestTable table = [] {
    ManifestTable manifests;
    for (const ManifestSource& source : manifest_sources()) {
      // The map sorts by key, so the order of the rows has no influence on the result. Keys must
      // be unique: a second row with the same key would be ignored, not merged.
      manifests.emplace(std::string(source.key), build_manifest(source));
    }
    return manifests;
  }();
  return table;
}

// Webview patterns are empty, so the window label "main" alone decides, and the context limits the
// grants to the embedded page. From "process" just "exit" is granted: "restart" is not, and
// neither is anything of "updater", although both have manifests. To open a further command to the
// page, add its reference here or to a default set named here.
const Capability& main_window_capability() {
  static const Capability capability{
      .window_patterns = {"main"},
      .webview_patterns = {},
      .context = GrantContext::local_page(),
      .granted = {"core:default", "opener:default", "process:allow-exit"},
  };
  return capability;
}

}  // namespace qvl::acl
