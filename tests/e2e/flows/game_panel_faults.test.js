// The game panel when things go wrong, in the real window against the
// stand-ins: the edition chooser with an edition whose name is markup, a
// patch refused for its slug, a manifest failure and Retry, Cancel in the
// middle of a download from another edition's panel, a cancellation that does not end (the manifest held
// back) with the force reset, and a second Install refused while the first
// job still runs. One launcher session.
import assert from "node:assert/strict";
import { test } from "node:test";
import { standinEditions } from "../lib/account_service.js";
import {
  GUARD_MS,
  clickLeft,
  demoTree,
  dropdownLabel,
  leftLabel,
  panelView,
  readPanelTrace,
  signedInHome,
  tracePanel,
  treeDifferences,
  useStandins,
  waitForLeft,
} from "../lib/game_panel.js";
import { editionDir, openLauncher, saveScreenshot, sleep, waitFor, waitForScreen } from "../lib/harness.js";

const MARKUP_SLUG = "<i>qvl</i>";
const STILL_RUNNING = "Another patch is still running. Wait until it has stopped, then try again.";

const standins = useStandins();

async function chooseEdition(browser, name) {
  await browser.$(".game-dropdown-header").click();
  const index = await browser.execute(
    (name) => [...document.querySelectorAll(".game-dropdown-row")].findIndex((row) => row.textContent === name),
    name,
  );
  assert.ok(index >= 0, `no row ${name}`);
  await (await browser.$$(".game-dropdown-row"))[index].click();
  const chosen = await waitFor(async () => (await dropdownLabel(browser)) === name);
  assert.ok(chosen, `the dropdown shows ${await dropdownLabel(browser)}, not ${name}`);
}

async function waitForErrorLine(browser, expected) {
  const line = await waitFor(async () => (await panelView(browser)).errorLine);
  assert.deepEqual(line, expected);
}

test("edition choice, refused and failed patches, Cancel, the force reset and a refused second Install", async () => {
  const markupEdition = { ...standinEditions()[0], slug: MARKUP_SLUG };
  await standins.account.setReply("versions", { json: { versions: [...standinEditions(), markupEdition] } });
  const browser = await openLauncher({ home: signedInHome("faults journey") });
  try {
    await waitForScreen(browser, "MainScreen");
    await waitForLeft(browser, "Install");

    // Four other editions: three rows show, the list scrolls.
    await browser.$(".game-dropdown-header").click();
    const list = await browser.execute(() => {
      const element = document.querySelector(".game-dropdown-list");
      return {
        rows: [...element.children].map((row) => row.textContent),
        height: element.getBoundingClientRect().height,
        scrolls: element.scrollHeight > element.clientHeight,
        markup: element.querySelectorAll("i").length,
      };
    });
    assert.deepEqual(list, {
      rows: ["Quorvale - Closed Testing", "Quorvale - Staging", "Quorvale - Development", MARKUP_SLUG],
      height: 82,
      scrolls: true,
      markup: 0,
    });
    await saveScreenshot(browser, "dropdown-open");
    await browser.$(".game-dropdown-header").click();
    assert.equal(await browser.$(".game-dropdown-list").isExisting(), false);

    // Outside text is text: the edition's name and the refusal that quotes it.
    await chooseEdition(browser, MARKUP_SLUG);
    await clickLeft(browser);
    await waitForErrorLine(browser, { text: `Error: Invalid game slug: ${MARKUP_SLUG}`, place: "low", markup: 0 });
    await saveScreenshot(browser, "install-refused-slug");

    await chooseEdition(browser, "Quorvale - Closed Testing");
    assert.equal((await panelView(browser)).errorLine, null);

    // A manifest failure: Retry, and the job's message.
    await standins.content.setFaults({ manifest: "500" });
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await waitForLeft(browser, "Retry");
    await waitForErrorLine(browser, {
      text: "Error: Failed to load manifest: Failed to download manifest: HTTP 500 Internal Server Error",
      place: "low-centred",
      markup: 0,
    });
    await saveScreenshot(browser, "retry");

    // Cancel while the bundles trickle in.
    await standins.content.setFaults({ manifest: "none", rate: "64K" });
    await sleep(GUARD_MS);
    await clickLeft(browser);
    const downloading = await waitFor(async () => (await panelView(browser)).fill > 0, { timeout: 30000 });
    assert.ok(downloading, "the download did not begin");
    // The game state is one for the whole launcher: another edition's panel
    // shows the same patch, and cancels it.
    await chooseEdition(browser, "Quorvale");
    await waitForLeft(browser, "Cancel");
    assert.ok((await panelView(browser)).fill > 0);
    await sleep(GUARD_MS);
    await tracePanel(browser);
    await clickLeft(browser);
    await waitForLeft(browser, "Install");
    assert.deepEqual((await readPanelTrace(browser)).labels, ["Cancel", "Cancelling...", "Install"]);
    assert.deepEqual(await panelView(browser), { buttons: ["Install"], fill: null, barText: null, errorLine: null });
    await chooseEdition(browser, "Quorvale - Closed Testing");

    // A cancellation that does not end: the job waits for its manifest, which
    // the server holds back, and notices the cancellation only after it.
    await standins.content.setFaults({ manifest: "hold", rate: "0" });
    await sleep(GUARD_MS);
    await clickLeft(browser);
    const held = await waitFor(async () => (await panelView(browser)).barText?.[0] === "Downloading manifest...");
    assert.ok(held, "the job did not reach its manifest");
    await saveScreenshot(browser, "manifest-held");
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await sleep(GUARD_MS);
    assert.equal(await leftLabel(browser), "Cancelling...");
    await saveScreenshot(browser, "cancelling");
    await clickLeft(browser); // the force reset
    await waitForLeft(browser, "Install");

    // The job still runs: a second Install is refused, and its reports stay away.
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await waitForErrorLine(browser, { text: `Error: ${STILL_RUNNING}`, place: "low", markup: 0 });
    await saveScreenshot(browser, "install-refused-still-running");
    await sleep(500);
    assert.deepEqual(await panelView(browser), {
      buttons: ["Install"],
      fill: null,
      barText: null,
      errorLine: { text: `Error: ${STILL_RUNNING}`, place: "low", markup: 0 },
    });

    // The manifest comes; the job honours the cancellation and ends, and its
    // resting state clears the refusal. Then an install runs through.
    await standins.content.setFaults({ manifest: "none" });
    const ended = await waitFor(async () => (await panelView(browser)).errorLine === null, { timeout: 30000 });
    assert.ok(ended, "the held job never ended");
    assert.equal(await leftLabel(browser), "Install");
    await sleep(GUARD_MS);
    await clickLeft(browser);
    await waitForLeft(browser, "Play", 60000);
    assert.deepEqual(treeDifferences(demoTree("1.0.0"), editionDir("qvl_fnf")), []);
  } catch (error) {
    await saveScreenshot(browser, "faults journey failed");
    throw error;
  } finally {
    await browser.deleteSession().catch(() => {});
  }
});
