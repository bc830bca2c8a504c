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
import { rmSync } from "node:fs";
import { join } from "node:path";
import { editionDir, lookAt, openLauncher, placementOf, saveScreenshot, sleep, waitFor, waitForScreen } from "../lib/harness.js";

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
    await assertErrorLineReadable(browser, "Error: Failed to load manifest: Failed to download manifest: HTTP 500 Internal Server Error");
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

// An edition whose directory name is long but valid (its executable path makes
// a long unbroken word), and one whose slug is 600 characters and invalid.
const LONG_SLUG = `qvl_${"long_edition_name_".repeat(12)}`;
const INVALID_LONG_SLUG = `${"a/".repeat(300)}`;
// Where the progress bar's texts begin while patching (bottom 40 + 60 + 25).
const BAR_TEXT_TOP = 700 - 125;

// The error line lies wholly on the surface, meets no other element, and
// holds the whole text (scrolling inside its box when it is longer).
async function assertErrorLineReadable(browser, text) {
  const placed = await placementOf(browser, ".game-panel-error");
  assert.ok(placed?.inside, `the error line leaves the surface: ${JSON.stringify(placed?.rect)}`);
  assert.deepEqual(placed.meets, [], `the error line at ${JSON.stringify(placed.rect)} meets other elements`);
  const line = await browser.execute(() => {
    const element = document.querySelector(".game-panel-error");
    return { text: element.textContent, title: element.title, scrollWidth: element.scrollWidth, clientWidth: element.clientWidth };
  });
  assert.deepEqual([line.text, line.title], [text, text]);
  assert.ok(line.scrollWidth <= line.clientWidth, "the text runs past its box's right edge");
  return placed;
}

test("long error texts beside Play and beside Install stay whole, on the surface and clear of everything else", async () => {
  const [qvl] = standinEditions();
  await standins.account.setReply("versions", {
    json: { versions: [qvl, { ...qvl, slug: LONG_SLUG }, { ...qvl, slug: INVALID_LONG_SLUG }] },
  });
  await standins.content.reset();
  const browser = await openLauncher({ home: signedInHome("long errors", LONG_SLUG) });
  try {
    await waitForScreen(browser, "MainScreen");
    await waitForLeft(browser, "Install");
    await clickLeft(browser);
    await waitForLeft(browser, "Play", 60000);
    await sleep(GUARD_MS);
    rmSync(join(editionDir(LONG_SLUG), "qvl.exe"));
    await clickLeft(browser);
    const missing = `Error: Game executable not found at ${join(editionDir(LONG_SLUG), "qvl.exe")}`;
    await waitForErrorLine(browser, { text: missing, place: "high", markup: 0 });
    await lookAt(browser, "play-refused-long");
    const beside = await assertErrorLineReadable(browser, missing);
    // The same place shows a refused cancel: clear of the bar's texts too.
    assert.ok(beside.rect.bottom <= BAR_TEXT_TOP, `the error line reaches the bar's texts: ${JSON.stringify(beside.rect)}`);

    await chooseEdition(browser, INVALID_LONG_SLUG);
    await waitForLeft(browser, "Install");
    await sleep(GUARD_MS);
    await clickLeft(browser);
    const invalid = `Error: Invalid game slug: ${INVALID_LONG_SLUG}`;
    await waitForErrorLine(browser, { text: invalid, place: "low", markup: 0 });
    await lookAt(browser, "install-refused-long");
    await assertErrorLineReadable(browser, invalid);
  } catch (error) {
    await saveScreenshot(browser, "long errors failed");
    throw error;
  } finally {
    await browser.deleteSession().catch(() => {});
  }
});
