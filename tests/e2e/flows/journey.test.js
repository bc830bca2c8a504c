// A newcomer's first run as one launcher session, inside the stand-ins that
// tools/run.sh starts (dev/standins.py run -- ...): sign in, the news, an
// install cancelled part-way and resumed, Play and the game-running screen, an
// update of the edition, a repair, sign out; then the launcher finds a newer
// build of itself on a feed on loopback and the overlay follows it through
// Available, Downloading and Ready until the new build runs. The steps are the
// tour's (lib/first_run.js); every step's screen is saved in the artifacts.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { EDITION, HELD_RATE, install, play, readNews, repair, signIn, signOut, standinsFromEnvironment, update } from "../lib/first_run.js";
import { GUARD_MS, clickLeft, panelView, readPanelTrace, tracePanel, waitForLeft } from "../lib/game_panel.js";
import { currentScreen, editionDir, freshHome, limit, lookAt, openLauncher, saveScreenshot, sleep, waitFor } from "../lib/harness.js";
import { NEWER, PIECES, endRestartedLauncher, readNewerBuild, selfUpdate, startUpdateFeed } from "../lib/self_update.js";

const packs = join(process.env.QVL_BUILD_DIR ?? "", "demo", "packs");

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

test("a first run through every screen, an install cancelled and resumed, and a self-update", { timeout: limit(240000) }, async () => {
  const newerBuild = readNewerBuild();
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
    // The server counts a cut transfer's last pieces until it notices the
    // client has gone; read the count once no bundle is being sent.
    const settled = await waitFor(async () => (await standins.contentStatus()).requests.bundle_transfers === 0);
    assert.ok(settled, "a bundle transfer was still being sent after the cancel");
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
    const { states, statuses, fills } = await selfUpdate(browser, feed, {
      step: (name) => (step = name),
      available: () => reached("self-update-available"),
      downloading: () => reached("self-update-downloading"),
    });
    const run = states.slice(states.lastIndexOf("Checking"));
    assert.deepEqual([run[0], run[1], run.at(-1)], ["Checking", "Available", "Ready"]);
    assert.ok(run.slice(2, -1).length >= PIECES / 2 && run.slice(2, -1).every((state) => state === "Downloading"), run.join(" "));
    assert.deepEqual(statuses, [`Update ${NEWER} available`, "Downloading update...", "Installing update..."]);
    const downloading = fills.filter((fill) => fill > 0 && fill < 600);
    assert.ok(new Set(downloading).size >= 5, `the overlay's bar did not move: ${fills.join(" ")}`);
    assert.deepEqual(fills, [...fills].sort((a, b) => a - b), "the overlay's bar went back");
    assert.equal(fills.at(-1), 600);
    assert.ok(readFileSync(join(process.env.QVL_E2E_WORK, "bin", "qvl_launcher")).equals(newerBuild), "the newer build was not installed");
  } catch (error) {
    console.error(`journey: failed at ${step}; the page shows ${await currentScreen(browser).catch(() => "nothing")}`);
    await saveScreenshot(browser, `journey-failed-at-${step}`);
    throw error;
  } finally {
    await Promise.race([browser.deleteSession().catch(() => {}), sleep(5000)]);
    await endRestartedLauncher();
    await feed.close();
  }
});
