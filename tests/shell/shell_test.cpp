// The real shell in a real window on a private display: a scenario page drives
// the invoke bridge, the plugin commands and events, and reports what it saw
// through one more command.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "shell/bridge.h"
#include "shell/shell.h"
#include "virtual_display.h"

namespace qvl::shell {
namespace {

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new qvl::testing::VirtualDisplay);

constexpr const char* kScenarioPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>scenario</title>
<script type="module" crossorigin src="/scenario.js"></script></head>
<body><div id="root"></div></body></html>)";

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

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The scenario page as an asset table; the storage outlives the run.
struct ScenarioAssets {
  std::map<std::string, std::vector<std::uint8_t>> stored{
      {"/data.json", compress(R"({"served": true})")},
      {"/index.html", compress(kScenarioPage)},
      {"/scenario.js", compress(kScenarioScript)},
  };
  std::vector<assets::AssetEntry> entries;
  ScenarioAssets() {
    for (const auto& [key, data] : stored) entries.push_back({key, data.data(), data.size()});
  }
};

struct Observed {
  std::atomic<int> setup_calls{0};
  std::thread::id setup_thread;
  Json report;
};

bool scenario_handler(Observed& observed, Invocation inv) {
  const std::string& name = inv.command;
  if (name == "setup_seen") {
    bool on_this_thread = observed.setup_thread == std::this_thread::get_id();
    inv.respond(CommandReply::of(Json{{"calls", observed.setup_calls.load()}, {"sameThread", on_this_thread}}));
  } else if (name == "echo") {
    // answered from a worker thread, as the task commands are
    auto app = inv.app;
    app->spawn([inv = std::move(inv)] { inv.respond(CommandReply::of(inv.args)); });
  } else if (name == "fail") {
    inv.respond(CommandReply::rejection("it failed: on purpose"));
  } else if (name == "emit_pings") {
    auto app = inv.app;
    app->spawn([inv = std::move(inv)] {
      int count = inv.args.value("count", 0);
      for (int n = 0; n < count; ++n) inv.app->emit("ping", Json{{"n", n}});
      inv.app->emit("unheard", Json("nobody listens"));
      inv.respond(CommandReply::of(nullptr));
    });
  } else if (name == "report") {
    observed.report = inv.args;
    inv.respond(CommandReply::of(nullptr));
    request_exit();
  } else {
    return false;
  }
  return true;
}

TEST(Shell, RunsThePageAndCarriesCommandsRepliesAndEvents) {
  ScenarioAssets scenario_assets;
  AppContext context = build_generated_context();
  context.assets = assets::AssetTable(scenario_assets.entries);

  Observed observed;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 300 && !finished; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) request_exit();
  });

  Builder builder;
  builder.invoke_handler([&](Invocation inv) { return scenario_handler(observed, std::move(inv)); })
      .setup([&](const App& app) {
        ASSERT_TRUE(app);
        observed.setup_thread = std::this_thread::get_id();
        ++observed.setup_calls;
      });
  char name[] = "shell_test";
  char* argv[] = {name, nullptr};
  auto ran = builder.run(std::move(context), 1, argv);
  finished = true;
  watchdog.join();
  ASSERT_TRUE(ran) << ran.error();

  const Json& report = observed.report;
  ASSERT_TRUE(report.is_object()) << "the page reported nothing";
  EXPECT_EQ(report["size"], Json::array({970, 700}));
  EXPECT_EQ(report["callbackId"], "number");
  EXPECT_EQ(report["setup"]["ok"], (Json{{"calls", 1}, {"sameThread", true}}));
  EXPECT_EQ(report["echo"]["ok"], Json::parse(R"({"a": [1, "x", null], "b": {"c": true}, "u": "\u00e9"})"));
  EXPECT_EQ(report["noArgs"]["ok"], Json::object());
  EXPECT_EQ(report["rejected"], (Json{{"error", "it failed: on purpose"}}));
  EXPECT_EQ(report["unknown"], (Json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(report["unknownPlugin"], (Json{{"error", "Command plugin:nothing|here not found"}}));
  EXPECT_TRUE(report["badListen"].contains("error"));

  // Three pings in emission order to the one listener, none after it left,
  // and nothing for events nobody listens to.
  ASSERT_EQ(report["events"].size(), 3u) << report["events"].dump();
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(report["events"][n], (Json{{"event", "ping"}, {"id", report["eventId"]}, {"payload", {{"n", n}}}}));
  }

  EXPECT_EQ(report["fetched"], (Json{{"type", "application/json"}, {"body", {{"served", true}}}}));
  EXPECT_EQ(report["location"], "quorvale://localhost/index.html");
  EXPECT_EQ(observed.setup_calls, 1);
}

// ---- the toolkit-free parts of the bridge ----

TEST(BridgeMessages, AreReadOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* command;
    const char* args;
  };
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
  EXPECT_FALSE(is_page_origin_url("quorvale://localhost.evil.example/"));
  EXPECT_FALSE(is_page_origin_url("https://localhost/"));
  EXPECT_FALSE(is_page_origin_url("about:blank"));
}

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
  EXPECT_EQ(left[0].handler_id, 12u);
  EXPECT_TRUE(listeners.listeners_of("nothing").empty());
}

TEST(EventDelivery, QuotesTheEventAndSurvivesInvalidText) {
  auto script = event_delivery_script("a\"b", EventListener{4, 9}, Json("bad \xFF byte"));
  EXPECT_NE(script.find(R"("a\"b",4,9,"bad )"), std::string::npos) << script;
  EXPECT_NE(script.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace qvl::shell
