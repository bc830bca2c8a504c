// A newcomer's first run as one launcher session, inside the stand-ins that
// tools/run.sh starts (dev/standins.py run -- ...): sign in, the news, an
// install cancelled part-way and resumed, Play and the game-running screen, an
// update of the edition, a repair, sign out; then the launcher finds a newer
// build of itself on a feed on loopback and the overlay follows it through
// Available, Downloading and Ready until the new build runs. The steps are the
// tour's (lib/first_run.js); every step's screen is saved in the artifacts.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { EDITION, HELD_RATE, install, overlayView, play, readNews, repair, signIn, signOut, standinsFromEnvironment, update } from "../lib/first_run.js";
import { GUARD_MS, clickLeft, panelView, readPanelTrace, tracePanel, waitForLeft } from "../lib/game_panel.js";
import { currentScreen, editionDir, freshHome, invoke, lookAt, openLauncher, saveScreenshot, sleep, waitFor } from "../lib/harness.js";
import { minisign } from "../lib/minisign.js";

const CURRENT = "0.22.12";
const NEWER = "0.22.13";
// The newer build goes out in this many pieces, one every PIECE_MS: enough
// Downloading states for the bar to be seen moving.
const PIECES = 40;
const PIECE_MS = 25;

const work = process.env.QVL_E2E_WORK;
const packs = join(process.env.QVL_BUILD_DIR ?? "", "demo", "packs");

// The update feed and package server: a release only once `offer`ed; its
// package waits for `sendFirstHalf` and then for `sendRest`, each half going
// out in paced pieces. What the page heard arrives at /heard.
function startUpdateFeed(newerBuild) {
  const feed = { offered: false, releasesServed: 0, checks: [], heard: null };
  const gates = {};
  const firstHalf = new Promise((open) => (gates.firstHalf = open));
  const rest = new Promise((open) => (gates.rest = open));
  feed.sendFirstHalf = () => gates.firstHalf();
  feed.sendRest = () => gates.rest();
  const piece = Math.ceil(newerBuild.length / PIECES);
  const half = piece * Math.floor(PIECES / 2);
  const sendPieces = async (response, from, to) => {
    for (let at = from; at < to; at += piece) {
      response.write(newerBuild.subarray(at, Math.min(to, at + piece)));
      await sleep(PIECE_MS);
    }
  };
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/api/launcher/update") {
      const version = url.searchParams.get("current_version");
      feed.checks.push(version);
      if (!feed.offered || version !== CURRENT) return response.writeHead(204).end();
      feed.releasesServed += 1;
      const release = {
        version: NEWER,
        pub_date: new Date().toISOString(),
        platforms: { "linux-x86_64": { url: `${feed.base}/package`, signature: minisign(newerBuild) } },
      };
      return response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(release));
    }
    if (url.pathname === "/package") {
      await firstHalf;
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": newerBuild.length });
      await sendPieces(response, 0, half);
      await rest;
      await sendPieces(response, half, newerBuild.length);
      return response.end();
    }
    if (url.pathname === "/heard" && request.method === "POST") {
      let body = "";
      request.on("data", (part) => (body += part));
      request.on("end", () => {
        feed.heard = JSON.parse(body);
        response.writeHead(204, { "Access-Control-Allow-Origin": "*" }).end();
      });
      return;
    }
    response.writeHead(404).end();
  });
  return new Promise((started) => {
    server.listen(0, "127.0.0.1", () => {
      feed.base = `http://127.0.0.1:${server.address().port}`;
      feed.endpoint = `${feed.base}/api/launcher/update?target={{target}}&current_version={{current_version}}`;
      feed.close = () => {
        gates.firstHalf();
        gates.rest();
        server.closeAllConnections();
        return new Promise((closed) => server.close(closed));
      };
      started(feed);
    });
  });
}

// Records, inside the page, every update state the page hears and every status
// line and fill width the overlay draws; sends them to the feed when Ready
// comes, synchronously, since the restart replaces the page right after.
function traceUpdate(browser, heardUrl) {
  return browser.execute((heardUrl) => {
    const trace = { states: [], statuses: [], fills: [] };
    const push = (list, value) => list.at(-1) !== value && list.push(value);
    const report = () => {
      const request = new XMLHttpRequest();
      request.open("POST", heardUrl, false);
      request.send(JSON.stringify(trace));
    };
    new MutationObserver(() => {
      const box = document.querySelector(".update-overlay");
      if (!box) return;
      push(trace.statuses, box.querySelector(".update-status").textContent);
      push(trace.fills, box.querySelector(".progress-fill").getBoundingClientRect().width);
      if (trace.statuses.at(-1) === "Installing update...") report();
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const handler = window.__shell.transformCallback(({ payload }) => {
      trace.states.push(payload.status);
      if (payload.status === "Ready") setTimeout(report, 0);
    });
    return window.__shell.invoke("plugin:event|listen", { event: "update_state", target: { kind: "Any" }, handler });
  }, heardUrl);
}

// The bundles complete in the edition's cache (the one being written ends in
// ".bin.qvl_tmp"), and their bytes.
function keptBundles() {
  const folder = join(editionDir(EDITION.slug), ".bundles");
  let names = [];
  try {
    names = readdirSync(folder).filter((name) => name.endsWith(".bin"));
  } catch {
    return { count: 0, bytes: 0 };
  }
  const size = (name) => {
    try {
      return statSync(join(folder, name)).size;
    } catch {
      return 0; // used up and deleted meanwhile
    }
  };
  return { count: names.length, bytes: names.reduce((sum, name) => sum + size(name), 0) };
}

const packBytes = (version) => {
  const chunks = join(packs, version, "chunks");
  return readdirSync(chunks).reduce((sum, name) => sum + statSync(join(chunks, name)).size, 0);
};

// The pids of the launcher copy this run started (by the path it runs from).
function launcherPids() {
  const program = join(work, "bin", "qvl_launcher");
  return readdirSync("/proc").filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === program;
    } catch {
      return false;
    }
  }).map(Number);
}

test("a first run through every screen, an install cancelled and resumed, and a self-update", { timeout: 240000 }, async () => {
  const newerLauncher = process.env.QVL_E2E_NEWER_LAUNCHER;
  assert.ok(newerLauncher, "QVL_E2E_NEWER_LAUNCHER names no newer build; run the journey through CTest");
  const newerBuild = readFileSync(newerLauncher);
  const standins = standinsFromEnvironment();
  await standins.reset();
  const feed = await startUpdateFeed(newerBuild);
  const browser = await openLauncher({ home: freshHome("journey"), selfUpdate: true, env: { QVL_UPDATE_ENDPOINT: feed.endpoint } });
  let step = "start";
  const reached = async (name) => {
    step = name;
    await lookAt(browser, `journey-${name}`);
  };
  try {
    await signIn(browser);
    await reached("signed-in");

    const { titles } = await readNews(browser);
    assert.equal(titles.length, 7);
    assert.equal(titles[0], "Patch 1.1.0: The Ashen Coast");
    await reached("news");

    // Cancelled once a quarter of the edition lies in complete bundles (the
    // rest held back until then): the resumed install fetches none of them
    // again.
    const fullInstall = packBytes(EDITION.first);
    const bundleBytesSent = async () => (await standins.contentStatus()).requests.bundle_bytes;
    await standins.setFaults({ rate: "512K" });
    await tracePanel(browser);
    await clickLeft(browser);
    const kept = await waitFor(() => {
      const now = keptBundles();
      return now.bytes > fullInstall / 4 && now;
    }, { timeout: 60000, interval: 20 });
    await standins.setFaults({ rate: HELD_RATE });
    assert.ok(kept, `no quarter of the edition arrived: ${JSON.stringify(await panelView(browser))}`);
    await reached("install-before-cancel");
    await clickLeft(browser);
    await waitForLeft(browser, "Install", 30000);
    assert.deepEqual((await readPanelTrace(browser)).labels, ["Install", "Cancel", "Cancelling...", "Install"]);
    assert.deepEqual(await panelView(browser), { buttons: ["Install"], fill: null, barText: null, errorLine: null });
    await reached("install-cancelled");
    const sentBefore = await bundleBytesSent();

    await sleep(GUARD_MS);
    const installed = await install(browser, standins);
    assert.deepEqual(installed.labels, ["Install", "Cancel", "Play"]);
    assert.deepEqual(installed.missing, []);
    const moving = installed.fills.filter((fill) => fill > 0 && fill < 600);
    assert.ok(new Set(moving).size >= 3, `the bar did not move: ${installed.fills.join(" ")}`);
    assert.deepEqual(installed.fills, [...installed.fills].sort((a, b) => a - b), "the bar went back");
    const resumedBytes = (await bundleBytesSent()) - sentBefore;
    console.log(`journey: the edition's bundles are ${fullInstall} bytes; ${sentBefore} were sent before the cancel, ` +
      `${kept.bytes} of them in ${kept.count} complete bundles; ${resumedBytes} after it`);
    assert.ok(resumedBytes <= fullInstall - kept.bytes, "the resumed install fetched complete bundles again");
    assert.deepEqual((await panelView(browser)).buttons, ["Play", "Repair"]);
    await reached("installed");

    await play(browser, { whileRunning: () => reached("game-running") });
    await reached("after-game");

    const updated = await update(browser, standins, { whenOffered: () => reached("update-offered") });
    assert.deepEqual(updated.missing, []);
    await reached("updated");

    const { damaged } = await repair(browser);
    assert.deepEqual(damaged.sort(), ["data/maps/vale.map", "qvl.exe"]);
    await reached("repaired");

    await signOut(browser);
    await reached("signed-out");

    // The self-update: the next check finds the newer build.
    step = "self-update";
    assert.equal(typeof (await traceUpdate(browser, `${feed.base}/heard`)), "number");
    feed.offered = true;
    const served = await waitFor(async () => {
      if (feed.releasesServed === 0) await invoke(browser, "check_for_updates");
      return feed.releasesServed > 0;
    }, { timeout: 20000, interval: 250 });
    assert.ok(served, "no check asked the feed for the release");
    const available = await waitFor(async () => (await overlayView(browser))?.status === `Update ${NEWER} available`);
    assert.ok(available, `the overlay shows ${JSON.stringify(await overlayView(browser))}`);
    await reached("self-update-available");
    feed.sendFirstHalf();
    const halfway = await waitFor(async () => Math.abs((await overlayView(browser))?.fill - 300) < 10, { timeout: 30000 });
    assert.ok(halfway, `the overlay's bar is not half-way: ${JSON.stringify(await overlayView(browser))}`);
    await reached("self-update-downloading");
    step = "self-update-install";
    feed.sendRest();
    assert.ok(await waitFor(() => feed.heard !== null, { timeout: 60000 }), "the page did not hear Ready");
    assert.ok(await waitFor(() => feed.checks.includes(NEWER), { timeout: 60000 }), "the newer build did not start");

    const { states, statuses, fills } = feed.heard;
    const run = states.slice(states.lastIndexOf("Checking"));
    assert.deepEqual([run[0], run[1], run.at(-1)], ["Checking", "Available", "Ready"]);
    assert.ok(run.slice(2, -1).length >= PIECES / 2 && run.slice(2, -1).every((state) => state === "Downloading"), run.join(" "));
    assert.deepEqual(statuses, [`Update ${NEWER} available`, "Downloading update...", "Installing update..."]);
    const downloading = fills.filter((fill) => fill > 0 && fill < 600);
    assert.ok(new Set(downloading).size >= 5, `the overlay's bar did not move: ${fills.join(" ")}`);
    assert.deepEqual(fills, [...fills].sort((a, b) => a - b), "the overlay's bar went back");
    assert.equal(fills.at(-1), 600);
    assert.ok(readFileSync(join(work, "bin", "qvl_launcher")).equals(newerBuild), "the newer build was not installed");
  } catch (error) {
    console.error(`journey: failed at ${step}; the page shows ${await currentScreen(browser).catch(() => "nothing")}`);
    await saveScreenshot(browser, `journey-failed-at-${step}`);
    throw error;
  } finally {
    await Promise.race([browser.deleteSession().catch(() => {}), sleep(5000)]);
    // The new build runs in the launcher's process, which the session no
    // longer knows.
    for (const pid of launcherPids()) process.kill(pid, "SIGTERM");
    await waitFor(() => launcherPids().length === 0);
    await feed.close();
  }
});
