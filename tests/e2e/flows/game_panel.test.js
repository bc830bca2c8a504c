// The game panel in the real window against the stand-ins: an install whose
// bar moves, the demo game started and the game-running screen while it runs,
// an update offered when the account service lists a newer version, the error
// line beside Play, and a repair of a damaged edition. One launcher session.
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { standinEditions } from "../lib/account_service.js";
import {
  GUARD_MS,
  clickButton,
  clickLeft,
  demoTree,
  dropdownLabel,
  leftLabel,
  panelView,
  signedInHome,
  readPanelTrace,
  tracePanel,
  treeDifferences,
  useStandins,
  waitForLeft,
} from "../lib/game_panel.js";
import { currentScreen, editionDir, invoke, openLauncher, saveScreenshot, sleep, waitFor, waitForScreen } from "../lib/harness.js";


const standins = useStandins();

const versionsRequests = async () => (await standins.account.requests()).filter((request) => request.route === "versions").length;

// The demo game's first line on its standard output, which it shares with
// the launcher that started it: one per game process started.
function demoGameStarts() {
  const log = readFileSync(join(process.env.QVL_E2E_WORK, "console.log"), "utf8");
  return log.split("\n").filter((line) => /^Quorvale \(demo\) .* started in /.test(line)).length;
}

// Waits until the left button reads `until` after a patch, with a screenshot
// when the fill first passes each of `shotsAt` (px); what the bar drew on the
// way is in the page's trace (tracePanel).
async function followPatch(browser, until, { shotsAt = [], shotName = "patch" } = {}) {
  const shots = [...shotsAt];
  const ended = await waitFor(
    async () => {
      const view = await panelView(browser);
      if (shots.length > 0 && view.fill > shots[0]) await saveScreenshot(browser, `${shotName}-${shots.shift()}px`);
      return view.buttons[0] === until;
    },
    { timeout: 60000, interval: 40 },
  );
  assert.ok(ended, `the patch did not end in ${until}: the left button reads ${await leftLabel(browser)}`);
  return readPanelTrace(browser);
}

test("install with a moving bar, Play and the game-running screen, Update, an error beside Play, Repair", async () => {
  const browser = await openLauncher({ home: signedInHome("install journey") });
  try {
    await waitForScreen(browser, "MainScreen");
    await waitForLeft(browser, "Install");
    assert.equal(await dropdownLabel(browser), "Quorvale");
    await saveScreenshot(browser, "main-install");

    // Slowly served, so that the bar can be watched. A double click starts
    // one patch: the second click does not reach Cancel.
    await standins.content.setFaults({ rate: "256K" });
    await tracePanel(browser);
    await browser.execute(() => {
      const button = document.querySelector(".game-panel > button");
      button.click();
      button.click();
    });
    const install = await followPatch(browser, "Play", { shotsAt: [1, 150, 300, 450], shotName: "install" });
    assert.deepEqual(install.labels, ["Install", "Cancel", "Play"]);
    const moving = install.fills.filter((fill) => fill > 0 && fill < 600);
    assert.ok(new Set(moving).size >= 4, `the bar did not move: ${install.fills.join(" ")}`);
    assert.deepEqual(install.fills, [...install.fills].sort((a, b) => a - b), "the bar went back");
    assert.ok(install.texts.some((text) => /^Downloading: \d+\.\d MB \/ \d+\.\d MB \(\d+\.\d MB\/s\)$/.test(text)), install.texts.join(" | "));
    assert.ok(install.texts.some((text) => /\(\d+ seconds remaining\)$/.test(text)), install.texts.join(" | "));
    assert.deepEqual((await panelView(browser)).buttons, ["Play", "Repair"]);
    assert.deepEqual(treeDifferences(demoTree("1.0.0"), editionDir("qvl")), []);
    await saveScreenshot(browser, "main-play");

    // The account service lists 1.1.0: Play starts nothing and offers Update.
    const listing110 = { versions: standinEditions().map((edition) => (edition.slug === "qvl" ? { ...edition, version: "1.1.0" } : edition)) };
    await standins.account.setReply("versions", { json: listing110 });
    await standins.content.serve("1.1.0");
    await standins.content.setFaults({ rate: "0" });
    await clickLeft(browser);
    await waitForLeft(browser, "Update");
    assert.equal((await invoke(browser, "is_game_running")).ok, false);
    await saveScreenshot(browser, "main-update");
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await followPatch(browser, "Play");
    assert.deepEqual(treeDifferences(demoTree("1.1.0"), editionDir("qvl")), []);

    // The demo game runs for QVL_DEMO_GAME_SECONDS. Play waits for the
    // refreshed list, here for longer than the button's click guard: a
    // second press meanwhile starts nothing.
    await standins.account.setReply("versions", { json: listing110, delay_ms: 2500 });
    const listsBefore = await versionsRequests();
    const startsBefore = demoGameStarts();
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await waitForScreen(browser, "GameRunningScreen", { timeout: 15000 });
    await waitForScreen(browser, "MainScreen", { timeout: 30000 });
    await waitForLeft(browser, "Play");
    assert.equal((await versionsRequests()) - listsBefore, 1, "the second press asked for the list again");
    assert.equal(demoGameStarts() - startsBefore, 1, "the game was started twice");
    await standins.account.setReply("versions", { json: listing110 });

    // A damaged edition: no game to start, and a file spoilt.
    rmSync(join(editionDir("qvl"), "qvl.exe"));
    writeFileSync(join(editionDir("qvl"), "data", "maps", "vale.map"), "damaged");
    await sleep(GUARD_MS);
    await clickLeft(browser);
    const refused = await waitFor(async () => (await panelView(browser)).errorLine);
    assert.deepEqual(refused, { text: `Error: Game executable not found at ${join(editionDir("qvl"), "qvl.exe")}`, place: "high", markup: 0 });
    assert.equal(await currentScreen(browser), "MainScreen");
    await saveScreenshot(browser, "main-play-error");

    await clickButton(browser, "Repair");
    const repaired = await waitFor(async () => treeDifferences(demoTree("1.1.0"), editionDir("qvl")).length === 0, { timeout: 60000 });
    assert.ok(repaired, `not repaired: ${treeDifferences(demoTree("1.1.0"), editionDir("qvl")).join(", ")}`);
    await waitForLeft(browser, "Play");
    assert.deepEqual(await panelView(browser), { buttons: ["Play", "Repair"], fill: null, barText: null, errorLine: null });
  } catch (error) {
    await saveScreenshot(browser, "install journey failed");
    throw error;
  } finally {
    await browser.deleteSession().catch(() => {});
  }
});
