// The news panel in the real window against the feed stand-in: the list, the
// five-minute cache across main screens, a failed load, a hostile feed shown
// as text, Read More through the desktop's opener; and the game-running
// screen, which is what takes the main screen away and brings it back here.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { DEMO, startAccountService } from "../lib/account_service.js";
import {
  currentScreen,
  freshHome,
  invoke,
  lookAt,
  openedUrls,
  openLauncher,
  placeDemoEdition,
  saveScreenshot,
  seedSettings,
  waitFor,
  waitForScreen,
} from "../lib/harness.js";
import { startNewsFeed } from "../lib/news_feed.js";

const PAGE_URL = "quorvale://localhost/index.html";
// How long the demo game stays; the page polls every second.
const GAME_SECONDS = 3;

let service;
let feed;
before(async () => {
  // Both start, or neither stays: a stand-in left running would keep the
  // test process alive.
  const started = await Promise.allSettled([startAccountService(), startNewsFeed()]);
  [service, feed] = started.map((outcome) => (outcome.status === "fulfilled" ? outcome.value : undefined));
  const failed = started.find((outcome) => outcome.status === "rejected");
  if (failed) throw failed.reason;
  placeDemoEdition("qvl");
});
after(() => Promise.all([service?.stop(), feed?.stop()]));

// A launcher signed in with a remembered token, on the main screen; the feed
// in `mode` from the start. A screenshot when the body fails.
function newsTest(name, mode, body) {
  test(name, async () => {
    await feed.setMode(mode);
    const home = freshHome(name);
    seedSettings(home, { username: DEMO.email, remember: "true", token: DEMO.token, current_game: "qvl" });
    const requestsBefore = await feed.requests();
    const browser = await openLauncher({ home, env: { QVL_DEMO_GAME_SECONDS: GAME_SECONDS } });
    const feedRequests = async () => (await feed.requests()) - requestsBefore;
    try {
      await waitForScreen(browser, "MainScreen");
      await body(browser, feedRequests);
    } catch (error) {
      await saveScreenshot(browser, name);
      throw error;
    } finally {
      await browser.deleteSession().catch(() => {});
    }
  });
}

// What the list area shows: its status line, or one entry per item.
function newsList(browser) {
  return browser.execute(() => {
    const list = document.querySelector(".news-list");
    if (!list) return null;
    const status = list.querySelector(".news-status")?.textContent ?? null;
    const items = Array.from(list.querySelectorAll(".news-item"), (item) => ({
      title: item.querySelector(".news-title").textContent,
      date: item.querySelector(".news-date").textContent,
    }));
    return { status, items, elements: list.querySelectorAll("img, b, a, script").length };
  });
}

async function waitForItems(browser) {
  const list = await waitFor(async () => {
    const shown = await newsList(browser);
    return shown?.items.length > 0 && shown;
  });
  assert.ok(list, `no news items: ${JSON.stringify(await newsList(browser))}`);
  return list;
}

async function waitForStatus(browser, status) {
  const shown = await waitFor(async () => (await newsList(browser))?.status === status);
  assert.ok(shown, `the list shows ${JSON.stringify(await newsList(browser))}, not "${status}"`);
}

// The game started as Play starts it, the running screen while it runs, then
// a new main screen.
async function playAndReturn(browser, screenshotName) {
  assert.deepEqual(await invoke(browser, "start_game", { slug: "qvl", token: DEMO.token }), { ok: null });
  await waitForScreen(browser, "GameRunningScreen", { timeout: 5000 });
  if (screenshotName) await lookAt(browser, screenshotName);
  await waitForScreen(browser, "MainScreen", { timeout: (GAME_SECONDS + 10) * 1000 });
}

const OK_TITLES = [
  "Patch 1.1.0: The Ashen Coast",
  "Winter Festival returns to the...",
  "Server maintenance on 9 Decemb...",
  "Developer diary: building the ...",
  "Hotfix 1.0.2 \u2014 Frost & Fire ba...",
  "Closed testing sign-ups are op...",
  "Patch 1.0.0: Quorvale launches",
];

newsTest("the feed's items; the game-running screen; the next main screen lists them from the cache; Read More opens outside", "ok", async (browser, feedRequests) => {
  const list = await waitForItems(browser);
  assert.deepEqual(list.items.map((item) => item.title), OK_TITLES);
  assert.match(list.items[0].date, /^\S+ \d{1,2}:\d{2}\s[AP]M$/, "a date and a 12-hour time");
  assert.equal(await feedRequests(), 1);
  await lookAt(browser, "news ok");

  await playAndReturn(browser, "game running");
  const again = await newsList(browser);
  assert.deepEqual(again.items.map((item) => item.title), OK_TITLES, "the new panel starts with the cached items");
  assert.equal(await feedRequests(), 1, "no second fetch within five minutes");

  await browser.execute(() => (window.__samePage = true));
  await browser.$$(".news-read-more")[0].click();
  const opened = await waitFor(() => openedUrls().includes("1 https://quorvale.test/news/patch-1-1-0"));
  assert.ok(opened, `the link was not handed to the opener: ${openedUrls()}`);
  assert.equal(await browser.getUrl(), PAGE_URL);
  assert.equal(await browser.execute(() => window.__samePage), true, "the page was reloaded");
});

newsTest('a failed load shows "Unable to load news" and is not cached; a hostile feed stays text', "drop", async (browser, feedRequests) => {
  await waitForStatus(browser, "Unable to load news");
  await lookAt(browser, "news failure");

  await feed.setMode("edge", 1.5);
  await playAndReturn(browser);
  await waitForStatus(browser, "Loading...");
  await lookAt(browser, "news loading");
  const list = await waitForItems(browser);
  assert.equal(await feedRequests(), 2, "the failure was not cached");
  assert.deepEqual(list.items.map((item) => item.title), [
    "<b>Bold</b> claims & <img src=...",
    "An item without a date",
    "A date that is no date",
    "Thirty characters, exactly ok!",
    "Thirty-one characters, one ove...",
    "The same link, once",
    "The same link, twice",
    "A link that runs script",
  ]);
  assert.equal(list.elements, 0, "feed text became markup");
  assert.equal(list.items[1].date, "");
  assert.equal(list.items[2].date, "sometime next week");
  await lookAt(browser, "news edge");

  // The opener takes web, mail and telephone links only: the refusal reaches
  // the console and nothing else.
  await browser.execute(() => {
    window.__consoleErrors = [];
    const write = console.error;
    console.error = (...parts) => {
      window.__consoleErrors.push(parts.map(String).join(" "));
      write(...parts);
    };
  });
  await browser.$$(".news-read-more")[7].click();
  const refused = await waitFor(() =>
    browser.execute(() => window.__consoleErrors.find((line) => line.startsWith("Failed to open link:"))),
  );
  assert.ok(refused, "the refused link was not logged");
  assert.ok(!openedUrls().some((line) => line.includes("javascript:")));
  assert.equal(await browser.getUrl(), PAGE_URL);
  assert.equal(await currentScreen(browser), "MainScreen");
});

newsTest('an HTML error page in place of the feed lists nothing: "No news available"', "500", async (browser, feedRequests) => {
  await waitForStatus(browser, "No news available");
  assert.equal(await feedRequests(), 1);
  await lookAt(browser, "news empty");
});
