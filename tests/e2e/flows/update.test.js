// The launcher replaces itself with a signed newer build of itself: started
// against a feed on loopback, it finds the release, downloads and verifies
// it, installs it over its own executable and comes back as the new build,
// while the page hears Checking, Available, Downloading... and Ready.
//
// The launcher runs from a folder of its own (the install replaces its
// executable), pointed at the feed through QVL_UPDATE_ENDPOINT. Its page
// forwards what it heard to the feed once Ready comes: the restart replaces
// the page right after, and the shell restarts only once the page has run
// the listeners of the events before it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createServer } from "node:http";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { remote } from "webdriverio";
import { invoke, limit, waitFor } from "../lib/harness.js";
import { minisign } from "../lib/minisign.js";
import { CURRENT, NEWER, listenAsFeed, readNewerBuild, receiveHeard } from "../lib/self_update.js";

const work = process.env.QVL_E2E_WORK;

// The update feed and package server. The first check of the running build
// (the start-up run's) is held as `heldStartupCheck`; later ones find
// nothing until `offered`. Checks from the newer build find nothing.
function startFeed(newerBuild) {
  const feed = {
    checks: [],
    downloads: 0,
    heard: null,
    offered: false,
    releaseServed: false,
    heldStartupCheck: null,
  };
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/api/launcher/update") {
      const version = url.searchParams.get("current_version");
      feed.checks.push({ target: url.searchParams.get("target"), version });
      const noUpdate = () => response.writeHead(204).end();
      if (version === CURRENT && feed.checks.length === 1) {
        feed.heldStartupCheck = noUpdate;
      } else if (version === CURRENT && feed.offered) {
        const release = {
          version: NEWER,
          notes: "A newer build of the same launcher",
          pub_date: new Date().toISOString(),
          platforms: { "linux-x86_64": { url: `${feed.base}/package`, signature: minisign(newerBuild) } },
        };
        feed.releaseServed = true;
        response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(release));
      } else {
        noUpdate();
      }
    } else if (url.pathname === "/package") {
      feed.downloads += 1;
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": newerBuild.length });
      response.end(newerBuild);
    } else if (url.pathname === "/heard" && request.method === "POST") {
      receiveHeard(request, response, feed);
    } else {
      response.writeHead(404).end();
    }
  });
  return listenAsFeed(server, feed);
}

// A folder with a copy of the launcher and the script WebKitWebDriver starts:
// it names the feed and keeps the launcher's pid and console.
function launcherFolder(feed) {
  const folder = join(work, `update-${process.pid}-${Date.now()}`);
  mkdirSync(folder, { recursive: true });
  copyFileSync(join(work, "bin", "qvl_launcher"), join(folder, "qvl_launcher"));
  chmodSync(join(folder, "qvl_launcher"), 0o755);
  writeFileSync(
    join(folder, "launch"),
    [
      "#!/bin/bash",
      `echo $$ >'${folder}/pid'`,
      `export QVL_UPDATE_ENDPOINT='${feed.endpoint}'`,
      `exec '${folder}/qvl_launcher' "$@" >>'${folder}/console.log' 2>&1`,
      "",
    ].join("\n"),
  );
  chmodSync(join(folder, "launch"), 0o755);
  return folder;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const withTimeout = (promise, ms) => Promise.race([promise, new Promise((done) => setTimeout(done, ms).unref())]);

test("a signed newer build is found, downloaded, verified, installed and started", { timeout: limit(180000) }, async () => {
  const newerBuild = readNewerBuild();
  const feed = await startFeed(newerBuild);
  try {
    await installsTheNewerBuild(feed, newerBuild);
  } finally {
    await feed.close();
  }
});

async function installsTheNewerBuild(feed, newerBuild) {
  const folder = launcherFolder(feed);
  const browser = await remote({
    hostname: "127.0.0.1",
    port: Number(process.env.QVL_E2E_DRIVER_PORT),
    path: "/",
    logLevel: "silent",
    connectionRetryCount: 0,
    capabilities: {
      "webkitgtk:browserOptions": { binary: join(folder, "launch"), args: ["--automation"] },
      "wdio:enforceWebDriverClassic": true,
    },
  });
  let pid = 0;
  try {
    pid = Number(readFileSync(join(folder, "pid"), "utf8"));
    // The start-up run is held at its check, so no run starts before the
    // page listens; once it has heard that run end, the feed offers the build.
    assert.ok(await waitFor(() => browser.execute(() => typeof window.__shell?.invoke === "function")));
    assert.ok(await waitFor(() => feed.heldStartupCheck !== null), "the start-up run did not ask the feed");
    const listening = await browser.execute((heardUrl) => {
      window.__updateStates = [];
      const handler = window.__shell.transformCallback(({ payload }) => {
        window.__updateStates.push(payload);
        if (payload.status === "Ready" || payload.status === "Error") {
          const report = new XMLHttpRequest();
          report.open("POST", heardUrl, false); // synchronous: delivered before the listener returns
          report.send(JSON.stringify(window.__updateStates));
        }
      });
      return window.__shell.invoke("plugin:event|listen", { event: "update_state", target: { kind: "Any" }, handler });
    }, `${feed.base}/heard`);
    assert.equal(typeof listening, "number");
    feed.heldStartupCheck();
    assert.ok(
      await waitFor(() => browser.execute(() => window.__updateStates.some((state) => state.status === "NoUpdate"))),
      "the start-up run did not end",
    );

    feed.offered = true;
    const served = await waitFor(
      async () => {
        if (!feed.releaseServed) await invoke(browser, "check_for_updates");
        return feed.releaseServed;
      },
      { timeout: 20000, interval: 250 },
    );
    assert.ok(served, "no run asked for the offered release");

    assert.ok(await waitFor(() => feed.heard !== null, { timeout: 60000 }), "the page did not hear the end of the run");
    assert.ok(
      await waitFor(() => feed.checks.some((check) => check.version === NEWER), { timeout: 60000 }),
      "the newer build did not start",
    );

    const heard = feed.heard;
    const run = heard.slice(heard.map((state) => state.status).lastIndexOf("Checking"));
    assert.deepEqual(run[0], { status: "Checking" });
    assert.deepEqual(run[1], { status: "Available", version: NEWER });
    assert.deepEqual(run.at(-1), { status: "Ready" });
    const downloading = run.slice(2, -1);
    assert.ok(downloading.length > 0, "no Downloading state");
    let before = 0;
    for (const state of downloading) {
      assert.equal(state.status, "Downloading");
      assert.equal(state.progress.total, newerBuild.length);
      assert.ok(state.progress.downloaded > before, "downloaded does not grow");
      before = state.progress.downloaded;
    }
    assert.equal(before, newerBuild.length);

    assert.equal(feed.downloads, 1);
    assert.ok(feed.checks.every((check) => check.target === "linux"));
    assert.ok(readFileSync(join(folder, "qvl_launcher")).equals(newerBuild), "the executable is not the newer build");
    assert.deepEqual(readdirSync(folder).filter((name) => name.includes(".update-")), []);
    assert.ok(alive(pid), "the launcher did not come back in its own process");
    const printed = readFileSync(join(folder, "console.log"), "utf8");
    for (const line of [
      `Update available: ${NEWER}`,
      "Download complete",
      "Installing update and restarting...",
      "Update installed, restarting...",
    ]) {
      assert.ok(printed.includes(`${line}\n`), `the console lacks "${line}"`);
    }
  } finally {
    await withTimeout(browser.deleteSession().catch(() => {}), 5000);
    if (pid && alive(pid)) process.kill(pid, "SIGTERM");
    await waitFor(() => !pid || !alive(pid));
  }
}
