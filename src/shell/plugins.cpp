/*
 * Keeps a map from full names such as "plugin:event|listen" to command bodies and answers a page's
 * calls through it. The constructor fills the map from the selected plugins; after that route only
 * reads it, taking the access verdict first, then finding the body and calling it with the
 * invocation and a PluginCall. The bodies read their arguments before they act, and reply through
 * the invocation with a value or a rejection text. What concerns the window or its page listeners
 * goes to the PluginHost, while emitted events and the work of opening a link go through the
 * application handle carried by the invocation.
 */
#include "shell/plugins.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "acl/builtin.h"
#include "platform/opener.h"

namespace qvl::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Runs once per page, in the top frame, after the bridge. It listens on the
// window in the bubbling phase, so a page handler on the link or any of its
// ancestors has already had the click and may have taken it
// (preventDefault).
constexpr std::string_view kOpenerLinkScript = R"JS((function () {
  var shell = window.__shell;
  if (!shell) return;
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.localName === "a" && typeof node.href === "string" && node.href) {
        return node;
      }
    }
    return null;
  }
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var link = linkOf(event);
    if (!link || !(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (error) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    shell.invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
      console.error("The link could not be opened:", error);
    });
  });
})();
)JS";

Result<std::uint32_t> read_id_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return fail(missing_argument(inv, key));
  // The type test comes first, so -1, 7.0 and "7" are turned away before the range is looked at.
  // The value is read as 64 bits because a direct read as u32 would wrap: 4294967296 would pass as
  // id 0 instead of being rejected.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_argument(inv, key, fmt::format("expected a u32 id, found {}", it->dump())));
  }
  return it->get<std::uint32_t>();
}

Result<int> read_i32_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return fail(missing_argument(inv, key));
  // Signed and unsigned JSON integers are stored differently, so each has its own range test.
  // 3000000000 is unsigned and fails the first arm, -1 is signed and passes the second, and 2.0 is
  // neither and fails both.
  bool fits = (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
              (it->is_number_integer() && !it->is_number_unsigned() &&
               it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
               it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
  if (!fits) return fail(invalid_argument(inv, key, fmt::format("expected an i32, found {}", it->dump())));
  // Either kind of integer can be read as 64 bits here, since the value is already known to lie
  // within the i32 range.
  return static_cast<int>(it->get<std::int64_t>());
}

// A missing key and an explicit null come back alike as null, so callers need a single test for
// "not given".
Json optional_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  return it == inv.args.end() ? Json(nullptr) : *it;
}

// Takes the invocation by reference and answers through it, so it must be called before the
// invocation has been moved elsewhere.
void reject(Invocation& inv, std::string text) { inv.respond(CommandReply::rejection(std::move(text))); }

// ---- event ----

void event_listen(Invocation inv, const PluginCall& call) {
  auto event = read_string_arg(inv, "event");
  if (!event) return reject(inv, event.error());
  auto handler = read_id_arg(inv, "handler");
  if (!handler) return reject(inv, handler.error());
  // The value that listen returns is the reply itself; the page needs it to name this registration
  // later.
  inv.respond(CommandReply::of(call.host.listeners().listen(*event, *handler)));
}

void event_unlisten(Invocation inv, const PluginCall& call) {
  auto event = read_string_arg(inv, "event");
  if (!event) return reject(inv, event.error());
  auto event_id = read_id_arg(inv, "eventId");
  if (!event_id) return reject(inv, event_id.error());
  // Nothing is read back from this call, so the page gets null whether or not the id belonged to a
  // listener.
  call.host.listeners().unlisten(*event, *event_id);
  inv.respond(CommandReply::of(nullptr));
}

// Goes out through the application handle, the way the backend's own events
// do, so it reaches every listener in order with them.
void event_emit(Invocation inv, const PluginCall&) {
  auto event = read_string_arg(inv, "event");
  if (!event) return reject(inv, event.error());
  // An event sent without a payload goes out with null.
  inv.app->emit(*event, optional_arg(inv, "payload"));
  inv.respond(CommandReply::of(nullptr));
}

void event_emit_to(Invocation inv, const PluginCall& call) {
  auto event = read_string_arg(inv, "event");
  if (!event) return reject(inv, event.error());
  auto target = inv.args.find("target");
  if (target == inv.args.end()) return reject(inv, missing_argument(inv, "target"));
  auto reaches = target_reaches(*target, call.window_label);
  if (!reaches) return reject(inv, invalid_argument(inv, "target", reaches.error()));
  // A well-formed target that points elsewhere is no error. In window "main", a target of {"kind":
  // "Window", "label": "other"} delivers nothing and is still answered with null; a rejection is
  // kept for malformed targets.
  if (*reaches) call.host.deliver_to_page(*event, optional_arg(inv, "payload"));
  inv.respond(CommandReply::of(nullptr));
}

// ---- opener ----

// The URL scope of the grant decides; no entry of it names an application,
// so only the default one may be used.
void opener_open_url(Invocation inv, const PluginCall& call) {
  auto url = read_string_arg(inv, "url");
  if (!url) return reject(inv, url.error());
  Json with = optional_arg(inv, "with");
  // A null `with` counts as absent and means the default application. Any other value is rejected
  // before the URL is even checked, and a value that is not a string is shown in the message as
  // JSON.
  if (!with.is_null()) {
    return reject(inv, fmt::format("Not allowed to open url {} with {}", *url, with.is_string() ? with.get<std::string>()
                                                                                               : with.dump()));
  }
  if (auto allowed = acl::check_open_url(*url, call.access.global_scope); !allowed) {
    return reject(inv, allowed.error());
  }
  // Starting the application may read the desktop's handler lists: off the
  // main thread.
  auto app = inv.app;
  // The handle is copied out beforehand because the invocation moves into the closure. The closure
  // must not capture `call`: it refers to objects that live only as long as route runs, while this
  // task may finish later. It therefore owns the invocation and the URL, and sends the one reply
  // itself.
  app->spawn([inv = std::move(inv), url = std::move(*url)] {
    auto opened = platform::open_in_default_app(url);
    inv.respond(opened ? CommandReply::of(nullptr) : CommandReply::rejection(opened.error()));
  });
}

// ---- process ----

void process_exit(Invocation inv, const PluginCall& call) {
  auto code = read_i32_arg(inv, "code");
  if (!code) return reject(inv, code.error());
  // The reply has to come before end_process, which hands over only the replies already given
  // before the loop ends. In the other order the page could be left waiting for its answer.
  inv.respond(CommandReply::of(nullptr));
  call.host.end_process(*code);
}

// ---- app ----

void answer_text(Invocation& inv, std::string_view text) { inv.respond(CommandReply::of(std::string(text))); }

void app_version(Invocation inv, const PluginCall& call) { answer_text(inv, call.host.context().config.version); }
void app_name(Invocation inv, const PluginCall& call) { answer_text(inv, call.host.context().package.name); }
void app_identifier(Invocation inv, const PluginCall& call) {
  answer_text(inv, call.host.context().config.identifier);
}
void app_bundle_type(Invocation inv, const PluginCall&) { answer_text(inv, config::kBundleType); }
void app_shell_version(Invocation inv, const PluginCall&) { answer_text(inv, kShellVersion); }

// ---- window and webview queries ----

constexpr std::array kWindowQueries = {
    "available_monitors", "current_monitor",  "cursor_position", "get_all_windows",
    "inner_position",     "inner_size",       "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",      "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",    "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",     "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",   "outer_size",      "primary_monitor",
    "scale_factor",       "theme",            "title",
};
constexpr std::array kWebviewQueries = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                        "webview_size"};

// Queries name the window or webview by `label`; without one they ask about
// the caller's own.
PluginCommand window_query(std::string_view plugin, std::string_view command) {
  // The closure keeps views, not copies, of both names, and lives as long as the command map. Pass
  // only text that lasts that long, as the string literals and constant arrays used by the
  // constructor do.
  return [plugin, command](Invocation inv, const PluginCall& call) {
    Json label = optional_arg(inv, "label");
    // The comparison is between JSON values, so a label of the wrong type, such as 5, is reported
    // as not found just like the name of another window.
    if (!label.is_null() && label != Json(std::string(call.window_label))) {
      return reject(inv, fmt::format("{} not found", plugin == "window" ? "window" : "webview"));
    }
    auto answer = call.host.window_query(plugin, command, inv.args);
    inv.respond(answer ? CommandReply::of(std::move(*answer)) : CommandReply::rejection(answer.error()));
  };
}

// ---- commands a plugin has but this shell does not carry out ----

void not_implemented(Invocation inv, const PluginCall&) { reject(inv, command_not_implemented(inv.command)); }

// Builds the map key, for example "window" and "title" give "plugin:window|title". route looks up
// the invoked command by exact text, so both must keep this form.
std::string full_name(std::string_view plugin, std::string_view command) {
  return fmt::format("{}{}|{}", kPluginPrefix, plugin, command);
}

}  // namespace

std::string command_not_implemented(std::string_view command) {
  return fmt::format("Command {} is not implemented by this shell", command);
}

const std::string& opener_link_script() {
  static const std::string script(kOpenerLinkScript);
  return script;
}

Result<bool> target_reaches(const Json& target, std::string_view label) {
  // A bare string is compared with the window label directly; "main" reaches the window "main" and
  // no other.
  if (target.is_string()) return target.get<std::string>() == label;
  if (!target.is_object()) return fail(fmt::format("expected a target, found {}", target.dump()));
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return fail("the target names no kind");
  const auto& kind_name = kind->get_ref<const std::string&>();
  if (kind_name == "Any") return true;
  if (kind_name == "App") return false;  // the backend's own listeners, none of them in a page
  // These four kinds are told apart by name only: each reaches the page when its label equals the
  // window's. Names are matched exactly, so "window" in lower case ends as an unknown kind, which
  // is an error and not a plain false.
  if (kind_name == "AnyLabel" || kind_name == "Window" || kind_name == "Webview" || kind_name == "WebviewWindow") {
    auto target_label = target.find("label");
    if (target_label == target.end() || !target_label->is_string()) return fail("the target names no label");
    return target_label->get<std::string>() == label;
  }
  return fail(fmt::format("unknown target kind {}", kind_name));
}

Plugins::Plugins(PluginSelection selection) {
  auto add = [this](std::string_view plugin, std::string_view command, PluginCommand body) {
    registered_plugins_.emplace(plugin);
    // emplace keeps an existing entry, so adding the same full name twice leaves the first body in
    // place.
    commands_.emplace(full_name(plugin, command), std::move(body));
  };
  add("event", "listen", event_listen);
  add("event", "unlisten", event_unlisten);
  add("event", "emit", event_emit);
  add("event", "emit_to", event_emit_to);

  add("app", "version", app_version);
  add("app", "name", app_name);
  add("app", acl::kShellVersionCommand, app_shell_version);
  add("app", "identifier", app_identifier);
  add("app", "bundle_type", app_bundle_type);

  for (const char* query : kWindowQueries) add("window", query, window_query("window", query));
  for (const char* query : kWebviewQueries) add("webview", query, window_query("webview", query));
  // These plugins have no commands in the map. Registering their names makes route answer that a
  // command is not implemented, where an unregistered plugin gets the reply that the command was
  // not found.
  for (std::string_view core : {"image", "menu", "path", "resources", "tray"}) registered_plugins_.emplace(core);

  auto add_unimplemented = [&](std::string_view plugin, std::string_view command) {
    add(plugin, command, not_implemented);
    not_implemented_.insert(full_name(plugin, command));
  };
  // A plugin that is not selected adds neither commands nor its name, so route treats it as
  // unknown.
  if (selection.opener) {
    add("opener", "open_url", opener_open_url);
    add_unimplemented("opener", "open_path");
    add_unimplemented("opener", "reveal_item_in_dir");
  }
  if (selection.process) {
    add("process", "exit", process_exit);
    add_unimplemented("process", "restart");
  }
  if (selection.updater) {
    // The self-update drives the updater from the backend; the page never may.
    for (std::string_view command : {"check", "download", "install", "download_and_install"}) {
      add_unimplemented("updater", command);
    }
  }
}

// Leaves out the names whose body only rejects, which sit in the map beside the working ones.
std::set<std::string> Plugins::implemented() const {
  std::set<std::string> names;
  for (const auto& [name, body] : commands_) {
    if (!not_implemented_.contains(name)) names.insert(name);
  }
  return names;
}

void Plugins::route(Invocation invocation, const acl::Caller& caller, PluginHost& host,
                    const CommandHandler& handler) const {
  // The verdict comes before any lookup, so a refused caller gets the refusal text whether or not
  // the command exists.
  acl::AccessDecision access = acl::check_access(acl::access_table(), invocation.command, caller);
  if (access.verdict == acl::Verdict::Refused) return reject(invocation, access.refusal);
  if (access.verdict == acl::Verdict::ProgramCommand) {
    if (!caller.local_origin) return reject(invocation, std::string(kForeignOriginRefusal));
    // The reply function and the name are copied because the next line may move the invocation
    // into the handler. A handler that returns false must not have replied, since the rejection is
    // then sent here; an empty handler ends the same way.
    auto respond = invocation.respond;
    auto name = invocation.command;
    if (!handler || !handler(std::move(invocation))) respond(CommandReply::rejection(command_not_found(name)));
    return;
  }
  auto command = commands_.find(invocation.command);
  if (command != commands_.end()) {
    // The PluginCall is a temporary and `access` is a local, so a body may use them only until it
    // returns.
    command->second(std::move(invocation), PluginCall{host, access, caller.window_label});
    return;
  }
  // Reached when the access check passed but the map has no body. A name that does not parse as a
  // plugin command, or whose plugin is not registered, is reported as not found.
  auto parsed = acl::parse_plugin_command(invocation.command);
  bool known_plugin = parsed && registered_plugins_.contains(parsed->plugin);
  reject(invocation, known_plugin ? command_not_implemented(invocation.command) : command_not_found(invocation.command));
}

}  // namespace qvl::shell
