// The update overlay in the real window, driven by the launcher's own
// self-update against a feed on loopback: the release is found (Available),
// its package arrives in held-back pieces (Downloading, with bytes, rate and
// estimate), its signature does not match (Error), and the next check's
// Checking takes the overlay away. Quit ends the launcher with exit code 0.
// Nothing is installed: the package is never the one the signature signed.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { test } from "node:test";
import { currentScreen, invoke, lookAt, openLauncher, saveScreenshot, waitFor, waitForExitCode, waitForScreen } from "../lib/harness.js";
import { minisign } from "../lib/minisign.js";
import { listenAsFeed } from "../lib/self_update.js";

const NEWER = "0.22.13";
const PACKAGE_BYTES = 2 * 1024 * 1024;
const PIECE_BYTES = 64 * 1024;

// The feed offers a release only while `offering`; its package waits for
// `sendFirstHalf` and `sendRest`, each sent in pieces 100 ms apart.
function startFeed() {
  const packageBytes = Buffer.alloc(PACKAGE_BYTES, 0x5a);
  const signature = minisign(Buffer.from("some other package"));
  const gates = { firstHalf: null, rest: null };
  const opened = (name) => new Promise((open) => (gates[name] = open));
  const feed = { offering: false, releasesServed: 0, downloads: 0 };
  const firstHalfSent = opened("firstHalf");
  const restSent = opened("rest");
  const sendPieces = async (response, from, to) => {
    for (let at = from; at < to; at += PIECE_BYTES) {
      response.write(packageBytes.subarray(at, Math.min(to, at + PIECE_BYTES)));
      await new Promise((done) => setTimeout(done, 100));
    }
  };
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/api/launcher/update") {
      if (!feed.offering) return response.writeHead(204).end();
      feed.releasesServed += 1;
      const release = {
        version: NEWER,
        pub_date: new Date().toISOString(),
        platforms: { "linux-x86_64": { url: `${feed.base}/package`, signature } },
      };
      return response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(release));
    }
    if (url.pathname === "/package") {
      feed.downloads += 1;
      await firstHalfSent;
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": PACKAGE_BYTES });
      await sendPieces(response, 0, PACKAGE_BYTES / 2);
      await restSent;
      await sendPieces(response, PACKAGE_BYTES / 2, PACKAGE_BYTES);
      return response.end();
    }
    response.writeHead(404).end();
  });
  feed.sendFirstHalf = () => gates.firstHalf();
  feed.sendRest = () => gates.rest();
  return listenAsFeed(server, feed, gates);
}

// What the overlay shows: the status line, the bar's two text lines and how
// far its fill reaches (in px of 600).
function overlay(browser) {
  return browser.execute(() => {
    const box = document.querySelector(".update-overlay");
    if (!box) return null;
    const lines = Array.from(box.querySelectorAll(".progress-text > div"), (line) => line.textContent.trim());
    return {
      status: box.querySelector(".update-status").textContent,
      lines,
      fill: box.querySelector(".progress-fill").getBoundingClientRect().width,
    };
  });
}

async function waitForOverlay(browser, what, matches) {
  const shown = await waitFor(async () => {
    const now = await overlay(browser);
    return now && matches(now) && now;
  }, { timeout: 20000 });
  assert.ok(shown, `${what}: the overlay shows ${JSON.stringify(await overlay(browser))}`);
  return shown;
}

test("the overlay follows a real self-update run to a signature failure; Checking removes it; Quit ends the launcher", async () => {
  const feed = await startFeed();
  const browser = await openLauncher({ selfUpdate: true, env: { QVL_UPDATE_ENDPOINT: feed.endpoint } });
  try {
    // The runs of the start-up and of the page's first check find nothing.
    feed.offering = true;
    const served = await waitFor(async () => {
      if (feed.releasesServed === 0) await invoke(browser, "check_for_updates");
      return feed.releasesServed > 0;
    }, { timeout: 20000, interval: 250 });
    assert.ok(served, "no run asked the feed for the release");
    feed.offering = false;

    const available = await waitForOverlay(browser, "Available", (now) => now.status === `Update ${NEWER} available`);
    assert.deepEqual(available.lines, [], "the bar has no text before the download");
    assert.equal(available.fill, 0);
    await lookAt(browser, "update available");

    feed.sendFirstHalf();
    const downloading = await waitForOverlay(browser, "Downloading", (now) => now.lines[0]?.startsWith("1.0 MB / 2.0 MB ("));
    assert.equal(downloading.status, "Downloading update...");
    assert.match(downloading.lines[0], /^1\.0 MB \/ 2\.0 MB \(\d+(\.\d)? (KB|MB)\/s\)$/);
    assert.match(downloading.lines[1], /^\(\d+ seconds remaining\)$/);
    assert.ok(Math.abs(downloading.fill - 300) < 1, `the bar's fill is ${downloading.fill} px, not half`);
    await lookAt(browser, "update downloading");

    feed.sendRest();
    const failed = await waitForOverlay(browser, "Error", (now) => now.status.startsWith("Error: "));
    assert.equal(failed.status, "Error: Failed to download update: The signature verification failed");
    assert.equal(failed.fill, 0);
    await lookAt(browser, "update error");
    assert.equal(feed.downloads, 1);

    // The next check begins with Checking, which takes the overlay away.
    assert.deepEqual(await invoke(browser, "check_for_updates"), { ok: null });
    await waitForScreen(browser, "LoginScreen");

    // Ready lasts only while a real release installs; the look of it comes
    // from an event the page sends itself.
    await invoke(browser, "plugin:event|emit", { event: "update_state", payload: { status: "Ready" } });
    const ready = await waitForOverlay(browser, "Ready", (now) => now.status === "Installing update...");
    assert.equal(ready.fill, 600);
    await lookAt(browser, "update ready");

    // A long error message with markup in it: wrapped text, no element.
    const message = "Failed to download update: error sending request for url " +
      "(https://updates.quorvale.test/releases/0.22.13/qvl_launcher?target=linux&arch=x86_64): <img src=x onerror=alert(1)>";
    await invoke(browser, "plugin:event|emit", { event: "update_state", payload: { status: "Error", message } });
    await waitForOverlay(browser, "a long Error", (now) => now.status === `Error: ${message}`);
    const layout = await browser.execute(() => {
      const status = document.querySelector(".update-status").getBoundingClientRect();
      return { left: status.left, right: status.right, images: document.querySelectorAll(".update-overlay img").length };
    });
    assert.ok(layout.left >= 0 && layout.right <= 970, `the status line runs from ${layout.left} to ${layout.right}`);
    assert.equal(layout.images, 0);
    await lookAt(browser, "update long error");

    // The launcher ends while the driver still waits for the click's answer.
    await browser.$("button=Quit").click().catch(() => {});
    assert.equal(await waitForExitCode(browser), 0);
  } catch (error) {
    if ((await currentScreen(browser).catch(() => null)) !== null) await saveScreenshot(browser, "update overlay failure");
    throw error;
  } finally {
    await browser.deleteSession().catch(() => {});
    await feed.close();
  }
});
