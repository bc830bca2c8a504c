// The way a newcomer's first run goes through the launcher, step by step: sign
// in, the news, an install whose bar moves, Play and the game-running screen,
// an update of the edition, a repair, sign out. The tour (tour.js) prints and
// photographs these steps; the journey test asserts on them. Both run inside
// dev/standins.py, which started the stand-ins and named them in the
// environment (QVL_STANDIN_*_URL); the steps drive them through their control
// requests (dev/README.md).
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { DEMO } from "./account_service.js";
import { GUARD_MS, clickButton, clickLeft, demoTree, panelView, readPanelTrace, tracePanel, treeDifferences, waitForLeft } from "./game_panel.js";
import { editionDir, sleep, waitFor, waitForScreen } from "./harness.js";

export { DEMO };

// The demo edition as the content server packs it, and the version that
// stands for its next release.
export const EDITION = { slug: "qvl", name: "Quorvale", first: "1.0.0", next: "1.1.0" };

// How fast the content server sends the demo edition's bundles while an
// install is to be watched: its 2.5 MB take a few seconds.
export const WATCHABLE_RATE = "640K";
// A rate at which a bundle in flight does not arrive while a step looks at
// the install.
export const HELD_RATE = "1K";

function origin(variable) {
  const url = process.env[variable];
  if (!url) throw new Error(`${variable} is not set: run this inside python3 dev/standins.py run -- ...`);
  return new URL(url).origin;
}

async function control(base, method, name, query = {}) {
  const response = await fetch(`${base}/control/${name}?${new URLSearchParams(query)}`, { method });
  if (!response.ok) throw new Error(`${base}/control/${name}: HTTP ${response.status} ${await response.text()}`);
  return response.json();
}

// The stand-ins that dev/standins.py started, by their control requests.
export function standinsFromEnvironment() {
  const content = origin("QVL_STANDIN_CONTENT_URL");
  const account = origin("QVL_STANDIN_ACCOUNT_URL");
  const feed = origin("QVL_STANDIN_FEED_URL");
  return {
    // Back to the first version at full speed, the usual replies, the feed's items.
    reset: async () => {
      await control(content, "POST", "reset");
      await control(content, "POST", "serve", { version: EDITION.first });
      await control(account, "POST", "reset");
      await control(feed, "POST", "feed", { mode: "ok", delay: "0" });
    },
    // Any of { manifest, bundles, rate } (dev/README.md).
    setFaults: (faults) => control(content, "POST", "faults", faults),
    contentStatus: () => control(content, "GET", "status"),
    // A release: served by the content server, listed by the account service.
    offer: async (version) => {
      await control(content, "POST", "serve", { version });
      await control(account, "POST", "edition", { slug: EDITION.slug, version });
    },
  };
}

// The titles the news panel lists, or null while it lists none.
export function newsTitles(browser) {
  return browser.execute(() => {
    const items = document.querySelectorAll(".news-list .news-item .news-title");
    return items.length ? Array.from(items, (title) => title.textContent) : null;
  });
}

// What the overlay shows, or null: its status line and its bar's fill in px.
export function overlayView(browser) {
  return browser.execute(() => {
    const box = document.querySelector(".update-overlay");
    if (!box) return null;
    return {
      status: box.querySelector(".update-status").textContent,
      fill: box.querySelector(".progress-fill").getBoundingClientRect().width,
    };
  });
}

// ---- the steps; each ends on the screen it names and returns what it saw ----

// `filledIn` is called before the click on Login.
export async function signIn(browser, { filledIn } = {}) {
  await waitForScreen(browser, "LoginScreen");
  await browser.$("#input-email").setValue(DEMO.email);
  await browser.$("#input-password").setValue(DEMO.password);
  if (filledIn) await filledIn();
  await browser.$("#login-form button").click();
  await waitForScreen(browser, "MainScreen");
  await waitForLeft(browser, "Install");
}

export async function readNews(browser) {
  const titles = await waitFor(() => newsTitles(browser));
  if (!titles) throw new Error("the news panel listed no items");
  return { titles };
}

// Install from a click on Install to Play, served at `rate`. Once the bar
// has passed `watchAt` px (of 600), the bundles are held back while
// `whileRunning` runs, so that a slow machine still finds the install running.
export async function install(browser, standins, { rate = WATCHABLE_RATE, watchAt = 200, whileRunning } = {}) {
  await standins.setFaults({ rate });
  await tracePanel(browser);
  await clickLeft(browser);
  if (whileRunning) {
    const passed = await waitFor(async () => (await panelView(browser)).fill > watchAt, { timeout: 60000, interval: 40 });
    if (!passed) throw new Error(`the bar did not pass ${watchAt} px: ${JSON.stringify(await panelView(browser))}`);
    await standins.setFaults({ rate: HELD_RATE });
    await whileRunning();
    await standins.setFaults({ rate });
  }
  await waitForLeft(browser, "Play", 60000);
  const trace = await readPanelTrace(browser);
  await standins.setFaults({ rate: "0" });
  return { ...trace, missing: treeDifferences(demoTree(EDITION.first), editionDir(EDITION.slug)) };
}

// Play, the game-running screen while the demo game runs
// (QVL_DEMO_GAME_SECONDS), and the main screen again. `whileRunning` is
// called on the game-running screen.
export async function play(browser, { whileRunning } = {}) {
  await sleep(GUARD_MS);
  await clickLeft(browser);
  await waitForScreen(browser, "GameRunningScreen", { timeout: 15000 });
  if (whileRunning) await whileRunning();
  await waitForScreen(browser, "MainScreen", { timeout: 60000 });
  await waitForLeft(browser, "Play");
}

// A release appears; Play asks for the edition list first, starts nothing and
// offers Update. `whenOffered` is called while Update shows.
export async function update(browser, standins, { whenOffered } = {}) {
  await standins.offer(EDITION.next);
  await sleep(GUARD_MS);
  await clickLeft(browser);
  await waitForLeft(browser, "Update");
  if (whenOffered) await whenOffered();
  await sleep(GUARD_MS);
  await clickLeft(browser);
  await waitForLeft(browser, "Play", 60000);
  return { missing: treeDifferences(demoTree(EDITION.next), editionDir(EDITION.slug)) };
}

// The game's program lost and a data file spoilt; Repair brings both back.
export async function repair(browser) {
  const folder = editionDir(EDITION.slug);
  rmSync(join(folder, "qvl.exe"));
  writeFileSync(join(folder, "data", "maps", "vale.map"), "spoilt");
  const damaged = treeDifferences(demoTree(EDITION.next), folder);
  await clickButton(browser, "Repair");
  const repaired = await waitFor(async () => treeDifferences(demoTree(EDITION.next), folder).length === 0, { timeout: 60000 });
  if (!repaired) throw new Error(`not repaired: ${treeDifferences(demoTree(EDITION.next), folder).join(", ")}`);
  await waitForLeft(browser, "Play", 60000);
  return { damaged };
}

export async function signOut(browser) {
  await browser.$("button=Logout").click();
  await waitForScreen(browser, "LoginScreen");
}
