// The web-view shell of the real launcher: the bridge, events, the access
// check on built-in commands, the opener and the process plugin's exit.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { openedUrls, invoke, openLauncher, sleep, uiTest, waitFor, waitForExitCode } from "../lib/harness.js";
import { test } from "node:test";

const PAGE_URL = "quorvale://localhost/index.html";

uiTest("a program command round-trips through the bridge", async (browser) => {
  const machineId = await invoke(browser, "get_machine_id");
  assert.equal(typeof machineId.ok, "string");
  assert.ok(machineId.ok.length > 0);
  const settings = await invoke(browser, "load_database");
  assert.deepEqual(Object.keys(settings.ok).sort(), ["current_game", "remember", "token", "username"]);
  assert.deepEqual(await invoke(browser, "save_variable", { variable: "current_game" }), {
    error: "invalid args `value` for command `save_variable`: command save_variable missing required key value",
  });
  assert.deepEqual(await invoke(browser, "no_such_command"), { error: "Command no_such_command not found" });
});

uiTest("plugin:event|listen receives the events the backend emits", async (browser) => {
  const listenerId = await browser.execute(async () => {
    window.__heard = [];
    const handler = window.__shell.transformCallback((event) => window.__heard.push(event));
    return window.__shell.invoke("plugin:event|listen", { event: "e2e_ping", target: { kind: "Any" }, handler });
  });
  assert.equal(typeof listenerId, "number");
  for (const n of [1, 2, 3]) {
    assert.deepEqual(await invoke(browser, "plugin:event|emit", { event: "e2e_ping", payload: { n } }), { ok: null });
  }
  const heard = await waitFor(async () => {
    const events = await browser.execute(() => window.__heard);
    return events.length >= 3 && events;
  });
  assert.deepEqual(heard, [1, 2, 3].map((n) => ({ event: "e2e_ping", id: listenerId, payload: { n } })));

  await browser.execute(async (id) => {
    window.__shell.unregisterListener("e2e_ping", id);
    await window.__shell.invoke("plugin:event|unlisten", { event: "e2e_ping", eventId: id });
  }, listenerId);
  await invoke(browser, "plugin:event|emit", { event: "e2e_ping", payload: { n: 4 } });
  await sleep(300);
  assert.equal((await browser.execute(() => window.__heard)).length, 3);
});

uiTest("a patch task's game state changes reach the page's listener", async (browser, t) => {
  await browser.execute(async () => {
    window.__states = [];
    const handler = window.__shell.transformCallback((event) => window.__states.push(event.payload));
    await window.__shell.invoke("plugin:event|listen", { event: "game_state_changed", target: { kind: "Any" }, handler });
  });
  // Nothing listens on port 1, so the manifest cannot be fetched and the job
  // ends in an error state after its first state change.
  const patched = await invoke(browser, "patch", {
    slug: "qvl_e2e",
    version: "1.0.0",
    manifestUrl: "http://127.0.0.1:1/manifest.json",
    chunksUrl: "http://127.0.0.1:1/chunks",
    validate: false,
  });
  if (patched.error && patched.error.includes("not available in this build")) {
    t.skip("the patcher is not part of this build yet");
    return;
  }
  const states = await waitFor(async () => {
    const seen = await browser.execute(() => window.__states);
    return seen.some((state) => state.type === "Error") && seen;
  });
  assert.ok(states, "no Error state arrived");
  assert.equal(states[0].type, "Patching");
});

const REFUSED = [
  "plugin:process|restart",
  "plugin:updater|check",
  "plugin:updater|download",
  "plugin:updater|install",
  "plugin:updater|download_and_install",
  "plugin:opener|open_path",
  "plugin:window|set_title",
  "plugin:webview|print",
  "plugin:app|app_hide",
];

uiTest("built-in commands outside the access table are refused and run nothing", async (browser) => {
  const title = await browser.getTitle();
  for (const name of REFUSED) {
    const outcome = await invoke(browser, name, { title: "changed", code: 3, path: "/", options: null });
    assert.deepEqual(outcome, { error: `Command ${name} not allowed by ACL` }, name);
  }
  assert.equal(await browser.getTitle(), title);
  // The launcher is still there and still answers.
  assert.deepEqual(await invoke(browser, "plugin:app|version"), { ok: "0.22.12" });
  assert.deepEqual(await invoke(browser, "plugin:app|name"), { ok: "Quorvale" });
  assert.deepEqual(await invoke(browser, "plugin:window|inner_size", { label: "main" }), {
    ok: { width: 970, height: 700 },
  });
});

uiTest("open_url opens web and mail links outside and refuses other schemes", async (browser) => {
  const tag = browser.launcherTag;
  assert.deepEqual(await invoke(browser, "plugin:opener|open_url", { url: "file:///etc/passwd" }), {
    error: "Not allowed to open url file:///etc/passwd",
  });
  const web = `https://example.com/news?session=${tag}&q='x'|$(id)`;
  const mail = `mailto:news-${tag}@example.com`;
  assert.deepEqual(await invoke(browser, "plugin:opener|open_url", { url: web }), { ok: null });
  assert.deepEqual(await invoke(browser, "plugin:opener|open_url", { url: mail }), { ok: null });
  const opened = await waitFor(() => {
    const mine = openedUrls().filter((line) => line.includes(tag));
    return mine.length >= 2 && mine;
  });
  assert.deepEqual(opened.sort(), [`1 ${web}`, `1 ${mail}`].sort());
  assert.ok(!openedUrls().some((line) => line.includes("file:")));
});

uiTest("a clicked link with target _blank opens outside; the window stays on its page", async (browser) => {
  const tag = browser.launcherTag;
  const outside = `https://example.com/article?session=${tag}`;
  const plain = `https://example.com/plain?session=${tag}`;
  await browser.execute(
    (outside, plain) => {
      document.body.insertAdjacentHTML(
        "afterbegin",
        `<a id="e2e-blank" href="${outside}" target="_blank" style="position:fixed;left:10px;top:10px;z-index:9">news</a>` +
          `<a id="e2e-plain" href="${plain}" style="position:fixed;left:10px;top:60px;z-index:9">plain</a>`,
      );
    },
    outside,
    plain,
  );
  await browser.$("#e2e-blank").click();
  await browser.$("#e2e-plain").click();
  const opened = await waitFor(() => openedUrls().filter((line) => line.includes(tag)).length >= 1);
  assert.ok(opened, "the _blank link was not opened");
  await sleep(300);
  assert.deepEqual(openedUrls().filter((line) => line.includes(tag)), [`1 ${outside}`]);
  assert.equal(await browser.getUrl(), PAGE_URL);
  assert.equal((await browser.getWindowHandles()).length, 1);
});

uiTest("a remote origin never gets to run beside the bridge", async (browser) => {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    response.setHeader("Content-Type", "text/html");
    response.end("<script>window.__shell && window.__shell.invoke('plugin:process|exit', { code: 9 })</script>");
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const remote = `http://127.0.0.1:${server.address().port}/`;
  try {
    await browser.setTimeout({ pageLoad: 1500 });
    await browser.url(remote).catch(() => {});
    await browser.execute((remote) => {
      const frame = document.createElement("iframe");
      frame.src = remote + "frame";
      document.body.appendChild(frame);
      window.location.href = remote + "top";
    }, remote);
    await sleep(800);
    assert.equal(await browser.getUrl(), PAGE_URL);
    assert.deepEqual(requests, []);
    assert.deepEqual(await invoke(browser, "plugin:app|name"), { ok: "Quorvale" });
  } finally {
    server.close();
  }
});

test("plugin:process|exit ends the launcher with the code it is given", async () => {
  for (const code of [0, 5]) {
    const browser = await openLauncher();
    // The reply may or may not reach the page before the process is gone.
    await invoke(browser, "plugin:process|exit", { code }).catch(() => {});
    assert.equal(await waitForExitCode(browser), code, `exit with code ${code}`);
    await browser.deleteSession().catch(() => {});
  }
});
