// The built-in plugins behind the access check, in the real window: refused
// names, the app and window queries, events the page emits, the opener with
// its URL scope and link clicks, and the process plugin's exit. Links open
// through the desktop's own default-application lookup, which this test points
// at a recording script, so no browser ever starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "acl/acl.h"
#include "app/memory_app.h"
#include "scenario_page.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace qvl::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A desktop whose default application for http, https, mailto and tel is a
// script that appends "<argument count> <first argument>" to a file.
class UrlRecorder : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qvl-opener-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    fs::create_directories(root_ / "data" / "applications");
    fs::create_directories(root_ / "config");
    fs::path script = root_ / "record-url";
    // Recording the argument count as well as the first argument shows whether a URL was split on
    // its way: an intact one gives a line starting with "1 ". Appending keeps the lines of earlier
    // launches.
    write(script, "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" + record_file().string() + "'\n");
    // A file created through ofstream has no execute bit, and the desktop entry runs this one
    // directly.
    chmod(script.c_str(), 0755);
    const char* schemes[] = {"http", "https", "mailto", "tel"};
    std::string mime_types, defaults = "[Default Applications]\n";
    // Each scheme is needed in both lists. For "tel" the loop adds "x-scheme-handler/tel;" to the
    // entry's supported types and "x-scheme-handler/tel=qvl-recorder.desktop" to the defaults.
    for (const char* scheme : schemes) {
      mime_types += std::string("x-scheme-handler/") + scheme + ";";
      defaults += std::string("x-scheme-handler/") + scheme + "=qvl-recorder.desktop\n";
    }
    // The %u field code hands the program a single URL as one argument, which is why a correct
    // record has a count of 1.
    write(root_ / "data" / "applications" / "qvl-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\nExec=" + script.string() +
              " %u\nMimeType=" + mime_types + "\n");
    write(root_ / "config" / "mimeapps.list", defaults);
    // Both variables are set before any test opens the shell, so lookups in this process and its
    // children find the entry and the defaults in the temporary folder.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static fs::path record_file() { return root_ / "opened.txt"; }

  // The recorded lines, sorted (the opener starts each one on a worker), once
  // `count` have arrived or the wait gives up.
  static std::vector<std::string> wait_for_lines(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The body runs at least once, even with a zero limit. The file is reopened and read from the
    // start in each round, so a file that doesn't exist yet simply counts as no lines.
    do {
      lines.clear();
      std::ifstream in(record_file());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // Stops at `count` or more, so a surplus line already written is returned too and makes an
      // exact comparison fail. On timeout the caller gets whatever did arrive.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Static, so that tests can reach the record through the class without holding the environment
  // object.
  static inline fs::path root_;
};

// Registered during static initialisation, so the desktop is in place before the first test;
// googletest takes ownership of the object.
[[maybe_unused]] auto* const kRecorder = ::testing::AddGlobalTestEnvironment(new UrlRecorder);

// Runs as a module script, so it can await at top level. Each section stores its outcomes under
// one key of `results`, with attempt() turning a rejected call into data so that later sections
// still run. The waits matter: the page first waits for five events, then 200 ms more so that a
// wrongly delivered one would show up in `heard`. The final report call ends the run, so anything
// added must come before it.
constexpr const char* kPluginScenario = R"JS(
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function attempt(call) {
  try { return { ok: await call() }; } catch (error) { return { error }; }
}
async function waitFor(condition, ms) {
  for (let waited = 0; !condition() && waited < ms; waited += 20) await sleep(20);
}
const invoke = (command, args) => window.__shell.invoke(command, args);
const results = {};

results.refused = {};
for (const name of ["plugin:process|restart", "plugin:updater|check", "plugin:updater|download",
                    "plugin:updater|install", "plugin:updater|download_and_install", "plugin:opener|open_path",
                    "plugin:window|set_title", "plugin:window|close", "plugin:window|show", "plugin:webview|print",
                    "plugin:app|app_hide", "plugin:nothing|here", "plugin:event", "plugin:"]) {
  results.refused[name] = await attempt(() => invoke(name, { title: "changed", code: 3 }));
}
results.titleAfter = document.title;
results.unimplemented = await attempt(() => invoke("plugin:path|join", { paths: ["a", "b"] }));
results.program = await attempt(() => invoke("echo", { plain: true }));

results.app = {};
for (const query of ["version", "name", "identifier", "bundle_type", "shell_version"]) {
  results.app[query] = await attempt(() => invoke("plugin:app|" + query, {}));
}
results.window = {};
for (const query of ["inner_size", "title", "is_visible", "is_resizable", "is_maximizable", "is_decorated",
                     "is_closable", "is_fullscreen", "scale_factor", "get_all_windows"]) {
  results.window[query] = await attempt(() => invoke("plugin:window|" + query, { label: "main" }));
}
results.windowWithoutLabel = await attempt(() => invoke("plugin:window|title", {}));
results.otherWindow = await attempt(() => invoke("plugin:window|title", { label: "other" }));
results.monitors = await attempt(() => invoke("plugin:window|available_monitors", {}));
results.webviewSize = await attempt(() => invoke("plugin:webview|webview_size", { label: "main" }));
results.webviews = await attempt(() => invoke("plugin:webview|get_all_webviews", {}));

const heard = [];
const handler = window.__shell.transformCallback((event) => heard.push(event.payload));
await invoke("plugin:event|listen", { event: "chat", target: { kind: "Any" }, handler });
await invoke("plugin:event|emit", { event: "chat", payload: 1 });
await invoke("plugin:event|emit_to", { target: { kind: "Any" }, event: "chat", payload: 2 });
await invoke("plugin:event|emit_to", { target: { kind: "WebviewWindow", label: "main" }, event: "chat", payload: 3 });
await invoke("plugin:event|emit_to", { target: "main", event: "chat", payload: 4 });
await invoke("plugin:event|emit_to", { target: { kind: "Window", label: "other" }, event: "chat", payload: "elsewhere" });
await invoke("plugin:event|emit_to", { target: { kind: "App" }, event: "chat", payload: "backend only" });
await invoke("plugin:event|emit", { event: "chat" });
results.badTarget = await attempt(() => invoke("plugin:event|emit_to", { target: { kind: "Nowhere" }, event: "chat" }));
await waitFor(() => heard.length >= 5, 3000);
await sleep(200);
results.heard = heard;

results.fileUrl = await attempt(() => invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
results.withApp = await attempt(() => invoke("plugin:opener|open_url", { url: "https://example.com/", with: "sh" }));
results.noUrl = await attempt(() => invoke("plugin:opener|open_url", {}));
results.opened = await attempt(() => invoke("plugin:opener|open_url", { url: "https://example.com/n?a=1&b='x'|y;$(id)" }));
results.mailto = await attempt(() => invoke("plugin:opener|open_url", { url: "mailto:player@example.com" }));

document.body.insertAdjacentHTML("beforeend", `
  <a id="blank" href="https://example.com/blank" target="_blank">blank</a>
  <a id="plain" href="http://example.com/plain">plain</a>
  <a id="handled" href="https://example.com/handled" target="_blank">handled</a>
  <a id="ftp" href="ftp://example.com/file" target="_blank">ftp</a>
  <a id="tel" href="tel:+4930123" target="_blank"><span id="telInner">call</span></a>`);
document.getElementById("handled").addEventListener("click", (event) => event.preventDefault());
const click = (id, init) => document.getElementById(id).dispatchEvent(
  new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
results.clicks = [
  click("blank", {}), click("plain", { ctrlKey: true }), click("plain", { shiftKey: true }),
  click("plain", {}), click("blank", { altKey: true }), click("blank", { metaKey: true }),
  click("blank", { button: 1 }), click("handled", {}), click("ftp", {}), click("telInner", {}),
];
await sleep(500);
results.location = location.href;
await invoke("report", results);
)JS";

// Holds what a page sent back from one run of the shell. Googletest builds a new fixture for each
// test, so notes and report never carry over.
struct PluginScenario : ::testing::Test {
  // Blocks until the shell ends, through a report, an exit command or the watchdog in
  // run_scenario. The handler writes into this fixture, and the results are read after the run
  // returns.
  Json run_page(const std::string& script) {
    Builder builder;
    builder.plugin(OpenerPlugin{.open_links_on_click = true})
        .plugin(ProcessPlugin{})
        .plugin(UpdaterPlugin{})
        .invoke_handler([this](Invocation inv) {
          // Returning the arguments unchanged shows that a program command gets past the plugins
          // and that its JSON survives both directions.
          if (inv.command == "echo") {
            inv.respond(CommandReply::of(inv.args));
          } else if (inv.command == "note") {
            // Unlike "report", this keeps the shell running, so a page can hand over findings and
            // then test how the run ends.
            notes.push_back(inv.args);
            inv.respond(CommandReply::of(nullptr));
          } else if (inv.command == "report") {
            report = inv.args;
            inv.respond(CommandReply::of(nullptr));
            // Asked for only after the report is stored and answered, since this is what makes
            // run_page return.
            request_exit();
          } else {
            // Tells the shell that the command isn't known here; the invocation is left unanswered
            // by this handler.
            return false;
          }
          return true;
        });
    auto ran = qvl::testing::run_scenario(builder, script);
    EXPECT_TRUE(ran) << ran.error();
    // A run that failed to start gives -1, which differs from the 0 and 7 the tests expect.
    exit_code = ran ? *ran : -1;
    return report;
  }

  // Stays null unless the page calls "report", which is how a test tells a reported end from
  // another one.
  Json report;
  std::vector<Json> notes;
  int exit_code = -1;
};

TEST_F(PluginScenario, ChecksAccessAnswersQueriesCarriesEventsAndOpensOnlyAllowedLinks) {
  run_page(kPluginScenario);
  // Fatal on purpose: after a script error or a watchdog stop the report is null, and the lookups
  // below would only add noise.
  ASSERT_TRUE(report.is_object()) << "the page reported nothing";
  EXPECT_EQ(exit_code, 0);

  for (const auto& [name, outcome] : report["refused"].items()) {
    EXPECT_EQ(outcome, (Json{{"error", "Command " + name + " not allowed by ACL"}})) << name;
  }
  // Keeps the loop above from passing on an empty or shortened object. The 14 names include ones
  // with no command part ("plugin:event", "plugin:") and an unknown plugin, and all get the same
  // refusal.
  EXPECT_EQ(report["refused"].size(), 14u);
  // The refused calls carried the title "changed", so an unchanged document title shows that
  // set_title had no effect on the page.
  EXPECT_EQ(report["titleAfter"], "scenario");
  // This command gets past the access check but has no body, so its message differs from the
  // refusals above.
  EXPECT_EQ(report["unimplemented"], (Json{{"error", "Command plugin:path|join is not implemented by this shell"}}));
  EXPECT_EQ(report["program"], (Json{{"ok", {{"plain", true}}}}));

  EXPECT_EQ(report["app"], (Json{{"version", {{"ok", "0.22.12"}}},
                                 {"name", {{"ok", "Quorvale"}}},
                                 {"identifier", {{"ok", "com.quorvale.launcher"}}},
                                 {"bundle_type", {{"ok", "nsis"}}},
                                 {"shell_version", {{"ok", std::string(kShellVersion)}}}}));
  const Json& window = report["window"];
  EXPECT_EQ(window["inner_size"], (Json{{"ok", {{"width", 970}, {"height", 700}}}}));
  EXPECT_EQ(window["title"], (Json{{"ok", "Quorvale Launcher"}}));
  EXPECT_EQ(window["is_visible"], (Json{{"ok", true}}));
  EXPECT_EQ(window["is_resizable"], (Json{{"ok", false}}));
  EXPECT_EQ(window["is_maximizable"], (Json{{"ok", false}}));
  EXPECT_EQ(window["is_decorated"], (Json{{"ok", true}}));
  EXPECT_EQ(window["is_closable"], (Json{{"ok", true}}));
  EXPECT_EQ(window["is_fullscreen"], (Json{{"ok", false}}));
  EXPECT_EQ(window["scale_factor"], (Json{{"ok", 1}}));
  EXPECT_EQ(window["get_all_windows"], (Json{{"ok", Json::array({"main"})}}));
  // Leaving out the label selects the calling window, while a label that matches no window is an
  // error.
  EXPECT_EQ(report["windowWithoutLabel"], (Json{{"ok", "Quorvale Launcher"}}));
  EXPECT_EQ(report["otherWindow"], (Json{{"error", "window not found"}}));
  ASSERT_TRUE(report["monitors"]["ok"].is_array()) << report["monitors"].dump();
  // This is the size of the whole display, unlike the 970 x 700 of the window; the two must not be
  // mixed up when either changes.
  EXPECT_EQ(report["monitors"]["ok"][0]["size"], (Json{{"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(report["webviewSize"], (Json{{"ok", {{"width", 970}, {"height", 700}}}}));
  EXPECT_EQ(report["webviews"], (Json{{"ok", Json::array({{{"windowLabel", "main"}, {"label", "main"}}})}}));

  // emit, and emit_to for every target that names this window; nothing for
  // another window or the backend; a missing payload arrives as null.
  EXPECT_EQ(report["heard"], Json::parse("[1, 2, 3, 4, null]"));
  EXPECT_TRUE(report["badTarget"].contains("error"));

  // The scheme is what rules this one out; the next case has an allowed URL but names a program to
  // open it with, and is refused for that.
  EXPECT_EQ(report["fileUrl"], (Json{{"error", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(report["withApp"], (Json{{"error", "Not allowed to open url https://example.com/ with sh"}}));
  EXPECT_TRUE(report["noUrl"].contains("error"));
  EXPECT_EQ(report["opened"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(report["mailto"], (Json{{"ok", nullptr}}));

  // dispatchEvent is false where the click was taken (default prevented).
  EXPECT_EQ(report["clicks"], Json::parse("[false, false, false, true, true, true, true, false, true, false]"));
  // The clicks that weren't taken, such as the unmodified one on the plain link, must not have
  // moved the window off its own page either.
  EXPECT_EQ(report["location"], "quorvale://localhost/index.html");

  // Each URL reached the default application as one argument, shell
  // characters and all; the refused ones never did.
  EXPECT_EQ(UrlRecorder::wait_for_lines(6), (std::vector<std::string>{
                                                "1 http://example.com/plain",
                                                "1 http://example.com/plain",
                                                "1 https://example.com/blank",
                                                "1 https://example.com/n?a=1&b='x'|y;$(id)",
                                                "1 mailto:player@example.com",
                                                "1 tel:+4930123",
                                            }));
}

// The first five calls carry a string, a fraction, 2^32, null and no code at all. Each must be
// rejected with the shell still running, otherwise the note and the final valid exit would never
// happen.
TEST_F(PluginScenario, ExitEndsTheRunWithThePagesCodeAfterAnswering) {
  run_page(R"JS(
    const attempt = async (call) => { try { return { ok: await call() }; } catch (error) { return { error }; } };
    const bad = [];
    for (const code of ["7", 1.5, 4294967296, null]) {
      bad.push(await attempt(() => window.__shell.invoke("plugin:process|exit", { code })));
    }
    bad.push(await attempt(() => window.__shell.invoke("plugin:process|exit", {})));
    await window.__shell.invoke("note", { bad });
    await window.__shell.invoke("plugin:process|exit", { code: 7 });
  )JS");
  // The code given by the page becomes the result of the run, which tells this end apart from a
  // stop by request_exit, as in the other scenario.
  EXPECT_EQ(exit_code, 7);
  // This script never reports, so nothing but the exit command or the watchdog could have ended
  // the run.
  EXPECT_TRUE(report.is_null());
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_EQ(notes[0]["bad"].size(), 5u);
  for (const Json& outcome : notes[0]["bad"]) EXPECT_TRUE(outcome.contains("error")) << outcome.dump();
  // A missing key has a message of its own, naming the argument and the command, so it is compared
  // in full; for the wrongly typed values any error will do.
  EXPECT_EQ(notes[0]["bad"][4],
            (Json{{"error", "invalid args `code` for command `plugin:process|exit`: command plugin:process|exit "
                            "missing required key code"}}));
}

// ---- the road of one invocation, without a window ----

// Stands in for the window: counts what the plugins ask of it.
class RecordingHost final : public PluginHost {
 public:
  // Uses the generated context, the same source the scenario pages start from, so queries see real
  // application data without a window.
  RecordingHost() : context_(build_generated_context()) {}
  const AppContext& context() const override { return context_; }
  EventListeners& listeners() override { return listeners_; }
  void deliver_to_page(const std::string& event, const Json& payload) override { delivered.push_back({event, payload}); }
  // A fixed answer: these tests look at whether a command is routed, not at what a window would
  // say.
  Result<Json> window_query(std::string_view, std::string_view, const Json&) override { return Json("answered"); }
  // Only notes the code, so a command that wrongly gets through shows up as a failed check and
  // doesn't end the test process.
  void end_process(int code) override { ended_with = code; }

  std::vector<std::pair<std::string, Json>> delivered;
  std::optional<int> ended_with;

 private:
  AppContext context_;
  EventListeners listeners_;
};

// Checks refusal from both sides: a remote page in the right window, and a local page in the wrong
// one. Besides the message, each case verifies that nothing happened: no handler call, no event to
// the page or the app, no exit.
TEST(PluginRouting, RunsNothingForAForeignOriginOrAnotherWindow) {
  struct Case {
    const char* command;
    Json args;
    bool local_origin;
    const char* window;
    const char* refusal;
  };
  // The cases keep a plain pointer into this string, so it must outlive them. A program command
  // refused for its origin uses this message, while plugin commands get the ACL one.
  const std::string foreign(kForeignOriginRefusal);
  const Case cases[] = {
      {"load_database", Json::object(), false, "main", foreign.c_str()},
      {"plugin:event|emit", {{"event", "x"}}, false, "main", "Command plugin:event|emit not allowed by ACL"},
      {"plugin:process|exit", {{"code", 0}}, false, "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:event|emit", {{"event", "x"}}, true, "other", "Command plugin:event|emit not allowed by ACL"},
      {"plugin:process|exit", {{"code", 0}}, true, "mainx", "Command plugin:process|exit not allowed by ACL"},
  };
  // All three plugins are switched on, so a refusal can't be explained by a plugin that isn't
  // registered.
  Plugins plugins(PluginSelection{.opener = true, .process = true, .updater = true});
  auto app = std::make_shared<MemoryApp>("/nonexistent/launcher", "/nonexistent/data");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    // Host, flag and reply are new for each case, so an effect seen below belongs to that case
    // alone.
    RecordingHost host;
    bool handler_ran = false;
    std::optional<CommandReply> reply;
    Invocation inv{c.command, c.args, app, [&](CommandReply answer) { reply = std::move(answer); }};
    acl::Caller caller{.window_label = c.window, .webview_label = c.window, .local_origin = c.local_origin,
                       .remote_url = c.local_origin ? "" : "https://evil.example/"};
    // The assignment inside the return both marks the handler as run and claims the command as
    // handled.
    plugins.route(std::move(inv), caller, host, [&](Invocation) { return handler_ran = true; });
    // Checked right after route returns, so a refusal has to be answered before that and not later
    // from another thread. It is fatal because the next lines dereference the reply.
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, c.refusal);
    EXPECT_FALSE(handler_ran);
    EXPECT_TRUE(host.delivered.empty());
    EXPECT_TRUE(app->events().empty());
    EXPECT_FALSE(host.ended_with.has_value());
  }
}

TEST(PluginRouting, KnowsUnregisteredPluginsFromUnimplementedCommands) {
  // No optional plugin is selected, so the opener and process commands are known by name but not
  // registered.
  Plugins bare(PluginSelection{});
  auto app = std::make_shared<MemoryApp>("/nonexistent/launcher", "/nonexistent/data");
  RecordingHost host;
  std::optional<CommandReply> reply;
  auto route = [&](const char* command) {
    // Clears the previous answer; without this a command that never replied would appear to repeat
    // the last message.
    reply.reset();
    // One argument object serves all commands: the url suits the opener and the code suits exit,
    // so neither can fail for a missing key. The handler is null, which is why save_variable ends
    // as not found.
    bare.route(Invocation{command, {{"url", "https://example.com/"}, {"code", 0}}, app,
                          [&](CommandReply answer) { reply = std::move(answer); }},
               acl::Caller{.window_label = "main", .webview_label = "main"}, host, nullptr);
    return reply ? reply->error : std::string("no answer");
  };
  EXPECT_EQ(route("plugin:opener|open_url"), "Command plugin:opener|open_url not found");
  EXPECT_EQ(route("plugin:process|exit"), "Command plugin:process|exit not found");
  // The tray plugin isn't one of those a selection can switch on, so its command is reported as
  // not implemented rather than not found.
  EXPECT_EQ(route("plugin:tray|new"), "Command plugin:tray|new is not implemented by this shell");
  EXPECT_EQ(route("save_variable"), "Command save_variable not found");
  // The valid code 0 was passed along with each call, so this confirms that the unregistered exit
  // command never reached the host.
  EXPECT_FALSE(host.ended_with.has_value());
}

// A bare string is taken as a label. An object needs a known kind, and the window kinds also need
// a label. Valid targets that miss this window are a successful false, which is different from a
// malformed target such as 7 or {"kind": "Window"}, which is an error.
TEST(EmitTargets, ReachTheWindowByKindAndLabel) {
  struct Case {
    const char* target;
    bool ok;
    // Read only when `ok` is true; for malformed targets the value is a filler.
    bool reaches;
  };
  const Case cases[] = {
      {R"({"kind": "Any"})", true, true},
      {R"({"kind": "App"})", true, false},
      {R"("main")", true, true},
      {R"("other")", true, false},
      {R"({"kind": "AnyLabel", "label": "main"})", true, true},
      {R"({"kind": "Window", "label": "main"})", true, true},
      {R"({"kind": "Webview", "label": "other"})", true, false},
      {R"({"kind": "WebviewWindow", "label": "main"})", true, true},
      {R"({"kind": "Window"})", false, false},
      {R"({"kind": "Elsewhere", "label": "main"})", false, false},
      {R"({"label": "main"})", false, false},
      {"7", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reaches = target_reaches(Json::parse(c.target), "main");
    // Fatal, because the dereference below is valid only for a successful result.
    ASSERT_EQ(reaches.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*reaches, c.reaches);
    }
  }
}

TEST(PluginSurface, AnswersThePagesCommandsAndTheCheapQueries) {
  // The optional plugins are all selected, so a name missing from the set has no body at all and
  // isn't just switched off.
  auto implemented = Plugins(PluginSelection{.opener = true, .process = true, .updater = true}).implemented();
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                           "plugin:opener|open_url", "plugin:process|exit", "plugin:app|version",
                           "plugin:window|inner_size", "plugin:webview|webview_size"}) {
    EXPECT_TRUE(implemented.contains(name)) << name;
  }
  // These belong to selected plugins and still must be absent; the scenario above sees the same
  // names refused by the access check.
  for (const char* name : {"plugin:process|restart", "plugin:updater|check", "plugin:opener|open_path"}) {
    EXPECT_FALSE(implemented.contains(name)) << name;
  }
  // Every command with a body here is one the access table lets the page call.
  for (const std::string& name : implemented) {
    EXPECT_TRUE(acl::access_table().allowed_commands.contains(name)) << name;
  }
}

}  // namespace
}  // namespace qvl::shell
