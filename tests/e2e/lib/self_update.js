// The launcher finding a newer build of itself (qvl_launcher_next, from
// QVL_E2E_NEWER_LAUNCHER) on an update feed on loopback, for the tour and the
// journey: the overlay through Available, Downloading and Ready, and the
// newer build running in the launcher's process afterwards. The launcher must
// have been opened with the self-update on and QVL_UPDATE_ENDPOINT set to the
// feed's `endpoint`.
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { overlayView } from "./first_run.js";
import { invoke, sleep, waitFor } from "./harness.js";
import { minisign } from "./minisign.js";

// The newer build's bytes.
export function readNewerBuild() {
  const file = process.env.QVL_E2E_NEWER_LAUNCHER;
  if (!file) throw new Error("QVL_E2E_NEWER_LAUNCHER names no newer build of the launcher");
  return readFileSync(file);
}

// The versions of the launcher and of its newer build (qvl_launcher_next).
export const CURRENT = "0.22.12";
export const NEWER = "0.22.13";
// The newer build goes out in this many pieces, one every PIECE_MS: enough
// Downloading states for the bar to be seen moving.
export const PIECES = 40;
const PIECE_MS = 25;

// The update feed and package server: a release only once `offer`ed; its
// package waits for `sendFirstHalf` and then for `sendRest`, each half going
// out in paced pieces. What the page heard arrives at /heard.
export function startUpdateFeed(newerBuild) {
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
    if (url.pathname === "/heard" && request.method === "POST") return receiveHeard(request, response, feed);
    response.writeHead(404).end();
  });
  return listenAsFeed(server, feed, gates);
}

// What a page posted to a feed's /heard, kept as `feed.heard`. The page posts
// from its own origin, so the answer allows any.
export function receiveHeard(request, response, feed) {
  let body = "";
  request.on("data", (part) => (body += part));
  request.on("end", () => {
    feed.heard = JSON.parse(body);
    response.writeHead(204, { "Access-Control-Allow-Origin": "*" }).end();
  });
}

// Starts a feed's `server` on a free loopback port and gives `feed` its base,
// the endpoint the launcher asks, and a close that first lets every held
// package part go (`gates`, when the feed holds any).
export function listenAsFeed(server, feed, gates = {}) {
  return new Promise((started) => {
    server.listen(0, "127.0.0.1", () => {
      feed.base = `http://127.0.0.1:${server.address().port}`;
      feed.endpoint = `${feed.base}/api/launcher/update?target={{target}}&current_version={{current_version}}`;
      feed.close = () => {
        for (const open of Object.values(gates)) open();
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


// The pids of the launcher copy this run started (by the path it runs from).
function launcherPids() {
  const program = join(process.env.QVL_E2E_WORK, "bin", "qvl_launcher");
  return readdirSync("/proc").filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === program;
    } catch {
      return false;
    }
  }).map(Number);
}


// Offers the newer build and follows the overlay: `available` and
// `downloading` are called while it shows Available and half of the
// download. Answers what the page heard and drew once the newer build asks
// the feed. `step(name)` names what it waits for, for a failure's report.
export async function selfUpdate(browser, feed, { available, downloading, step = () => {} } = {}) {
  step("self-update-offered");
  const listening = await traceUpdate(browser, `${feed.base}/heard`);
  if (typeof listening !== "number") throw new Error(`the page did not listen: ${JSON.stringify(listening)}`);
  feed.offered = true;
  const served = await waitFor(async () => {
    if (feed.releasesServed === 0) await invoke(browser, "check_for_updates");
    return feed.releasesServed > 0;
  }, { timeout: 20000, interval: 250 });
  if (!served) throw new Error("no check asked the feed for the release");
  step("self-update-available");
  const shown = await waitFor(async () => (await overlayView(browser))?.status === `Update ${NEWER} available`);
  if (!shown) throw new Error(`the overlay shows ${JSON.stringify(await overlayView(browser))}`);
  if (available) await available();
  step("self-update-downloading");
  feed.sendFirstHalf();
  const halfway = await waitFor(async () => Math.abs((await overlayView(browser))?.fill - 300) < 10, { timeout: 30000 });
  if (!halfway) throw new Error(`the overlay's bar is not half-way: ${JSON.stringify(await overlayView(browser))}`);
  if (downloading) await downloading();
  step("self-update-install");
  feed.sendRest();
  if (!(await waitFor(() => feed.heard !== null, { timeout: 60000 }))) throw new Error("the page did not hear Ready");
  if (!(await waitFor(() => feed.checks.includes(NEWER), { timeout: 60000 }))) throw new Error("the newer build did not start");
  return feed.heard;
}

// Ends the launcher that restarted as the newer build: its WebDriver session
// is gone with the old page.
export async function endRestartedLauncher() {
  for (const pid of launcherPids()) process.kill(pid, "SIGTERM");
  return waitFor(() => launcherPids().length === 0);
}
