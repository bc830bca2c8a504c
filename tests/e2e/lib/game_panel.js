// What the game-panel tests read off the main screen, and the demo edition
// they compare an installed edition with.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before } from "node:test";
import { DEMO, startAccountService } from "./account_service.js";
import { startContentServer } from "./content_server.js";
import { freshHome, seedSettings, waitFor } from "./harness.js";

// The left button takes one click a second.
export const GUARD_MS = 1100;

// The account service and the content server for the tests of one file:
// { account, content }, filled before the first test.
export function useStandins() {
  const standins = {};
  before(async () => {
    standins.account = await startAccountService();
    standins.content = await startContentServer();
  });
  after(async () => {
    await standins.account?.stop();
    await standins.content?.stop();
  });
  return standins;
}

// A data home whose launcher signs in by itself (a remembered token) with
// `slug` chosen.
export function signedInHome(label, slug = "qvl") {
  const home = freshHome(label);
  seedSettings(home, { username: DEMO.email, remember: "true", token: DEMO.token, current_game: slug });
  return home;
}

// The dropdown header's text.
export function dropdownLabel(browser) {
  return browser.execute(() => document.querySelector(".game-dropdown-label")?.textContent ?? null);
}

// The label of the panel's left button, or null while there is no panel.
export function leftLabel(browser) {
  return browser.execute(() => document.querySelector(".game-panel > button")?.textContent ?? null);
}

export async function waitForLeft(browser, label, timeout = 30000) {
  const shown = await waitFor(async () => (await leftLabel(browser)) === label, { timeout });
  if (!shown) throw new Error(`the left button reads ${JSON.stringify(await leftLabel(browser))}, not ${JSON.stringify(label)}`);
}

// One click on the left button, as a player makes it.
export const clickLeft = (browser) => browser.$(".game-panel > button").click();

export const clickButton = (browser, label) => browser.$(".game-panel").$(`button=${label}`).click();

// What the panel shows: buttons, the bar (fill width in px, its text lines)
// and the error line with its place (not under the key "error", which
// WebDriver would read as a failed command).
export function panelView(browser) {
  return browser.execute(() => {
    const panel = document.querySelector(".game-panel");
    const bar = panel?.querySelector(".progress-bar");
    const error = panel?.querySelector(".game-panel-error");
    return {
      buttons: [...(panel?.querySelectorAll("button") ?? [])].map((button) => button.textContent),
      fill: bar ? parseFloat(bar.querySelector(".progress-fill").style.width) : null,
      barText: bar ? [...(bar.querySelector(".progress-text")?.children ?? [])].map((line) => line.textContent) : null,
      errorLine: error ? { text: error.textContent, place: error.className.replace("game-panel-error", "").trim(), markup: error.children.length } : null,
    };
  });
}

// Starts recording, inside the page, every label of the left button and
// every fill width and text line of the progress bar as they are drawn, so
// that a loaded machine's slow WebDriver round trips miss none of them;
// `readPanelTrace` hands them over.
export function tracePanel(browser) {
  return browser.execute(() => {
    window.__panelTrace?.observer.disconnect();
    const trace = { labels: [], fills: [], texts: [] };
    const push = (list, value) => {
      if (list.at(-1) !== value) list.push(value);
    };
    const record = () => {
      const label = document.querySelector(".game-panel > button")?.textContent;
      if (label !== undefined) push(trace.labels, label);
      const bar = document.querySelector(".game-panel .progress-bar");
      if (!bar) return;
      push(trace.fills, parseFloat(bar.querySelector(".progress-fill").style.width));
      for (const line of bar.querySelector(".progress-text")?.children ?? []) {
        const text = line.textContent.trim();
        if (text !== "" && !trace.texts.includes(text)) trace.texts.push(text);
      }
    };
    trace.observer = new MutationObserver(record);
    trace.observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__panelTrace = trace;
    record();
  });
}

// { labels, fills, texts } recorded since `tracePanel`.
export function readPanelTrace(browser) {
  return browser.execute(() => {
    const { labels, fills, texts } = window.__panelTrace;
    return { labels, fills, texts };
  });
}

// The relative paths of files under `expected` that `actual` lacks or holds
// with other bytes (the edition's own files, game.db and the rest, aside).
export function treeDifferences(expected, actual) {
  const differences = [];
  const walk = (dir) => {
    for (const item of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, item.name);
      if (item.isDirectory()) {
        walk(path);
        continue;
      }
      const twin = join(actual, relative(expected, path));
      if (!existsSync(twin) || !readFileSync(twin).equals(readFileSync(path))) differences.push(relative(expected, path));
    }
  };
  walk(expected);
  return differences;
}

// The files of a demo edition version as the build packed them.
export function demoTree(version) {
  return join(process.env.QVL_BUILD_DIR, "demo", "trees", version);
}
