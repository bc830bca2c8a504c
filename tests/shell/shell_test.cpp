// The real shell in a real window on a private display: a scenario page drives
// the invoke bridge, the plugin commands and events, and reports what it saw
// through one more command.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "shell/bridge.h"
#include "shell/shell.h"
#include "scenario_page.h"
#include "virtual_display.h"

namespace qvl::shell {
namespace {

// Runs during static initialisation, before the tests do. Googletest owns the environment and
// calls its SetUp before the first test, so DISPLAY is set before a window opens.
[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new qvl::testing::VirtualDisplay);

// `attempt` turns each answer into `ok` or `error`, so a rejection becomes data instead of ending
// the script. The `pong` listener would push an entry under `wrong` if another event reached it.
// The 300 ms pauses give an unwanted ping or page change time to show. The report goes last
// because its handler ends the run.
constexpr const char* kScenarioScript = R"JS(
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function attempt(call) {
  try { return { ok: await call() }; } catch (error) { return { error }; }
}
async function waitFor(condition, ms) {
  for (let waited = 0; !condition() && waited < ms; waited += 20) await sleep(20);
}
const results = {};
results.size = [window.innerWidth, window.innerHeight];
results.callbackId = typeof window.__shell.transformCallback(() => {});
results.setup = await attempt(() => window.__shell.invoke("setup_seen", {}));
results.echo = await attempt(() => window.__shell.invoke("echo", { a: [1, "x", null], b: { c: true }, u: "\u00e9" }));
results.noArgs = await attempt(() => window.__shell.invoke("echo"));
results.rejected = await attempt(() => window.__shell.invoke("fail", {}));
results.unknown = await attempt(() => window.__shell.invoke("no_such_command", {}));
results.unknownPlugin = await attempt(() => window.__shell.invoke("plugin:nothing|here", {}));
results.badListen = await attempt(() => window.__shell.invoke("plugin:event|listen", { handler: 1 }));

const received = [];
const handler = window.__shell.transformCallback((event) => received.push(event));
const eventId = await window.__shell.invoke("plugin:event|listen", { event: "ping", target: { kind: "Any" }, handler });
const other = window.__shell.transformCallback((event) => received.push({ wrong: event }));
await window.__shell.invoke("plugin:event|listen", { event: "pong", target: { kind: "Any" }, handler: other });
await window.__shell.invoke("emit_pings", { count: 3 });
await waitFor(() => received.length >= 3, 5000);
window.__shell.unregisterListener("ping", eventId);
await window.__shell.invoke("plugin:event|unlisten", { event: "ping", eventId });
await window.__shell.invoke("emit_pings", { count: 1 });
await sleep(300);
results.eventId = eventId;
results.events = received;

const response = await fetch("/data.json");
results.fetched = { type: response.headers.get("Content-Type"), body: await response.json() };
location.href = "https://example.invalid/";
await sleep(300);
results.location = location.href;
await window.__shell.invoke("report", results);
)JS";

// Filled in by the set-up hook and the command handler during the run; the test body reads it
// after run_scenario has returned.
struct Observed {
  std::atomic<int> setup_calls{0};
  std::thread::id setup_thread;
  Json report;
};

// True means the command is claimed, though its answer may still be on the way from a worker.
// False leaves the refusal to the bridge, which the `no_such_command` check relies on.
bool scenario_handler(Observed& observed, Invocation inv) {
  // Refers into `inv`, so it must not be read after a branch has moved `inv` away.
  const std::string& name = inv.command;
  if (name == "setup_seen") {
    bool on_this_thread = observed.setup_thread == std::this_thread::get_id();
    inv.respond(CommandReply::of(Json{{"calls", observed.setup_calls.load()}, {"sameThread", on_this_thread}}));
  } else if (name == "echo") {
    // answered from a worker thread, as the task commands are
    auto app = inv.app;
    // The call goes through the copied handle because `inv` itself moves into the closure, which
    // keeps it alive until the worker has answered.
    app->spawn([inv = std::move(inv)] { inv.respond(CommandReply::of(inv.args)); });
  } else if (name == "fail") {
    inv.respond(CommandReply::rejection("it failed: on purpose"));
  } else if (name == "emit_pings") {
    auto app = inv.app;
    app->spawn([inv = std::move(inv)] {
      // A missing count means 0: no pings, but still an answer.
      int count = inv.args.value("count", 0);
      for (int n = 0; n < count; ++n) inv.app->emit("ping", Json{{"n", n}});
      inv.app->emit("unheard", Json("nobody listens"));
      inv.respond(CommandReply::of(nullptr));
    });
  } else if (name == "report") {
    // Stored before the exit request, since the test reads it as soon as the run is over.
    observed.report = inv.args;
    inv.respond(CommandReply::of(nullptr));
    request_exit();
  } else {
    return false;
  }
  return true;
}

TEST(Shell, RunsThePageAndCarriesCommandsRepliesAndEvents) {
  Observed observed;
  Builder builder;
  builder.invoke_handler([&](Invocation inv) { return scenario_handler(observed, std::move(inv)); })
      .setup([&](const App& app) {
        // A failure here leaves only this lambda, so setup_calls stays 0 and the later checks fail
        // too.
        ASSERT_TRUE(app);
        observed.setup_thread = std::this_thread::get_id();
        ++observed.setup_calls;
      });
  auto ran = qvl::testing::run_scenario(builder, kScenarioScript);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);

  const Json& report = observed.report;
  // Without a report there is nothing to compare, so the test stops here.
  ASSERT_TRUE(report.is_object()) << "the page reported nothing";
  EXPECT_EQ(report["size"], Json::array({970, 700}));
  EXPECT_EQ(report["callbackId"], "number");
  // Shows that the hook ran once before the page's first command, and that commands arrive on the
  // hook's thread.
  EXPECT_EQ(report["setup"]["ok"], (Json{{"calls", 1}, {"sameThread", true}}));
  EXPECT_EQ(report["echo"]["ok"], Json::parse(R"({"a": [1, "x", null], "b": {"c": true}, "u": "\u00e9"})"));
  // An invoke without arguments reaches the handler as an empty object, not as null.
  EXPECT_EQ(report["noArgs"]["ok"], Json::object());
  // Comparing the whole object also proves that no `ok` came with the error.
  EXPECT_EQ(report["rejected"], (Json{{"error", "it failed: on purpose"}}));
  EXPECT_EQ(report["unknown"], (Json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(report["unknownPlugin"], (Json{{"error", "Command plugin:nothing|here not allowed by ACL"}}));
  // This call names no event. Only the refusal is pinned, not its wording.
  EXPECT_TRUE(report["badListen"].contains("error"));

  // Three pings in emission order to the one listener, none after it left,
  // and nothing for events nobody listens to.
  ASSERT_EQ(report["events"].size(), 3u) << report["events"].dump();
  // Payloads 0, 1, 2 prove the order, and each event must carry the id that `listen` returned to
  // the page.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(report["events"][n], (Json{{"event", "ping"}, {"id", report["eventId"]}, {"payload", {{"n", n}}}}));
  }

  EXPECT_EQ(report["fetched"], (Json{{"type", "application/json"}, {"body", {{"served", true}}}}));
  // The script tried to leave for another site; it must still be on its own page 300 ms later.
  EXPECT_EQ(report["location"], "quorvale://localhost/index.html");
  // Checked again after the run, to catch a second call made after the page had asked.
  EXPECT_EQ(observed.setup_calls, 1);
}

// ---- runs one after another in one process ----

// How the first of two runs ends, and what reaches it after it has returned.
struct FirstRun {
  const char* name;
  const char* script;
  bool exit_from_setup;                   // the set-up hook asks the run to end
  std::function<void(const App&)> after;  // called once the run has returned
};

constexpr const char* kReportAtOnce = R"JS(await window.__shell.invoke("report", { page: "loaded" });)JS";

// Calls without waiting for the answers, so calls and asset requests are on
// their way when the handler ends the run.
constexpr const char* kBusyPage = R"JS(
for (;;) {
  window.__shell.invoke("tick", {}).catch(() => {});
  fetch("/data.json").catch(() => {});
  await new Promise((done) => setTimeout(done, 1));
}
)JS";

// Each case makes a first run, applies what may linger from it, then makes a second run in the
// same process. The second must end through its own page's report with code 0. If the old handle's
// exit(3) carried over, for example, the code would be 3 or the report would be absent.
TEST(ShellRunsInOneProcess, WhatEndsOneRunNeverEndsOrReachesTheNext) {
  const FirstRun cases[] = {
      {"an exit requested after the run returned", kReportAtOnce, false, [](const App&) { request_exit(); }},
      {"an exit requested by the set-up hook", kReportAtOnce, true, nullptr},
      {"an exit asked of the ended run's handle", kReportAtOnce, false, [](const App& app) { app->exit(3); }},
      {"a page still calling when the run ends", kBusyPage, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the builder whose handlers refer to them, and alive until the second run is
    // over, so a late call can still be counted.
    std::atomic<bool> first_returned{false};
    std::atomic<int> ticks{0}, calls_after_return{0};
    App first_app;
    Builder first;
    first
        .invoke_handler([&](Invocation inv) {
          if (first_returned) ++calls_after_return;
          // Equality asks for the exit once, on the twentieth tick; later ticks are still answered
          // while the run winds down.
          if (inv.command == "tick" && ++ticks == 20) request_exit();
          if (inv.command == "report") request_exit();
          inv.respond(CommandReply::of(nullptr));
          return true;
        })
        .setup([&](const App& app) {
          // Keeps the handle beyond the run, for the case that uses it afterwards.
          first_app = app;
          if (c.exit_from_setup) request_exit();
        });
    auto first_ran = qvl::testing::run_scenario(first, c.script);
    // Set only now, so calls that arrive while the first run is closing do not count as late.
    first_returned = true;
    ASSERT_TRUE(first_ran) << first_ran.error();
    // Falls between the two runs, so a request that was wrongly kept would hit the second.
    if (c.after) c.after(first_app);

    Json second_report;
    Builder second;
    second.invoke_handler([&](Invocation inv) {
      // Refuses anything else, so a stray `tick` from the first page cannot pass for the report.
      if (inv.command != "report") return false;
      second_report = inv.args;
      inv.respond(CommandReply::of(nullptr));
      request_exit();
      return true;
    });
    auto second_ran = qvl::testing::run_scenario(second, kReportAtOnce);
    ASSERT_TRUE(second_ran) << second_ran.error();
    EXPECT_EQ(*second_ran, 0);
    EXPECT_EQ(second_report, (Json{{"page", "loaded"}})) << "the second run ended before its page reported";
    // Read after the second run, so calls delivered late during it count as well.
    EXPECT_EQ(calls_after_return, 0);
  }
}

// ---- the toolkit-free parts of the bridge ----

TEST(BridgeMessages, AreReadOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* command;
    const char* args;
  };
  // Absent or null `args` become an empty object, while an array is refused. `cmd` must be present
  // and a string, and the message itself an object.
  const Case cases[] = {
      {R"({"cmd":"load_database","args":{}})", true, "load_database", "{}"},
      {R"({"cmd":"patch","args":{"slug":"qvl"}})", true, "patch", R"({"slug":"qvl"})"},
      {R"({"cmd":"get_machine_id"})", true, "get_machine_id", "{}"},
      {R"({"cmd":"get_machine_id","args":null})", true, "get_machine_id", "{}"},
      {R"({"cmd":"x","args":[1]})", false, "", ""},
      {R"({"cmd":7,"args":{}})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"(["cmd"])", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = parse_bridge_message(c.text);
    ASSERT_EQ(message.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(message->command, c.command);
    EXPECT_EQ(message->args, Json::parse(c.args));
  }
}

TEST(BridgeOrigin, AcceptsOnlyThePagesOwnOrigin) {
  EXPECT_TRUE(is_page_origin_url("quorvale://localhost/index.html"));
  EXPECT_TRUE(is_page_origin_url("quorvale://localhost"));
  // Begins with the accepted origin's text, so a plain prefix comparison would let it through.
  EXPECT_FALSE(is_page_origin_url("quorvale://localhost.evil.example/"));
  EXPECT_FALSE(is_page_origin_url("https://localhost/"));
  EXPECT_FALSE(is_page_origin_url("about:blank"));
}

// Ids differ across events as well as within one, and removal needs both the event and its id to
// match.
TEST(EventListenersRegistry, ListensAndUnlistensByEventAndId) {
  EventListeners listeners;
  auto first = listeners.listen("update_state", 11);
  auto second = listeners.listen("update_state", 12);
  auto other = listeners.listen("game_state_changed", 13);
  EXPECT_NE(first, second);
  EXPECT_NE(second, other);
  listeners.unlisten("game_state_changed", first);  // wrong event: no effect
  ASSERT_EQ(listeners.listeners_of("update_state").size(), 2u);
  listeners.unlisten("update_state", first);
  auto left = listeners.listeners_of("update_state");
  ASSERT_EQ(left.size(), 1u);
  // 12 is the handler given to the second `listen`, not the id it returned.
  EXPECT_EQ(left[0].handler_id, 12u);
  EXPECT_TRUE(listeners.listeners_of("nothing").empty());
}

TEST(EventDelivery, QuotesTheEventAndSurvivesInvalidText) {
  auto script = event_delivery_script("a\"b", EventListener{4, 9}, Json("bad \xFF byte"));
  // The quote in the event name must be escaped, or it would end the string early and break the
  // script.
  EXPECT_NE(script.find(R"("a\"b",4,9,"bad )"), std::string::npos) << script;
  // These bytes are U+FFFD in UTF-8: the invalid 0xFF is replaced rather than making serialisation
  // fail.
  EXPECT_NE(script.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace qvl::shell
