// Sessions on the real launcher through the WebKitWebDriver that run.sh
// started, and the page-side helpers the specs share. Every uiTest opens a
// fresh launcher and closes it afterwards; a failing one saves a screenshot.
import { test } from "node:test";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { remote } from "webdriverio";

const work = required("QVL_E2E_WORK");
const artifacts = required("QVL_E2E_ARTIFACTS");
const driverPort = Number(required("QVL_E2E_DRIVER_PORT"));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start the specs through tests/e2e/run.sh`);
  return value;
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function waitFor(read, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await read();
    if (value || Date.now() > deadline) return value;
    await sleep(interval);
  }
}

export async function openLauncher() {
  const tag = `${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
  const browser = await remote({
    hostname: "127.0.0.1",
    port: driverPort,
    path: "/",
    logLevel: "silent",  // refused commands are expected here; failures throw
    connectionRetryCount: 0,
    capabilities: {
      "webkitgtk:browserOptions": { binary: join(work, "bin", "launch"), args: ["--automation", `--e2e-session=${tag}`] },
      "wdio:enforceWebDriverClassic": true,
    },
  });
  // The page's own start-up has run once its first screen shows.
  await waitFor(() => browser.execute(() => document.querySelector("[data-stage]") !== null));
  browser.launcherTag = tag;
  return browser;
}

async function saveScreenshot(browser, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name.replace(/[^A-Za-z0-9_-]+/g, "_")}.png`);
  try {
    await browser.saveScreenshot(file);
    console.error(`screenshot: ${file}`);
  } catch (error) {
    console.error(`no screenshot for "${name}": ${error.message}`);
  }
}

// One spec on a fresh launcher window.
export function uiTest(name, body) {
  test(name, async (context) => {
    const browser = await openLauncher();
    try {
      await body(browser, context);
    } catch (error) {
      await saveScreenshot(browser, name);
      throw error;
    } finally {
      await browser.deleteSession().catch(() => {});
    }
  });
}

// Invokes through the page's bridge; { ok: reply } or { error: text }. The
// page hands back { rejected } instead: a value with an "error" key would
// read as a failed WebDriver command.
export async function invoke(browser, command, args = {}) {
  const settled = await browser.executeAsync(
    (command, args, done) => {
      window.__shell.invoke(command, args).then(
        (ok) => done({ ok }),
        (error) => done({ rejected: String(error) }),
      );
    },
    command,
    args,
  );
  return "rejected" in settled ? { error: settled.rejected } : settled;
}

// The exit code of the launcher behind `browser`, once it has ended.
export async function waitForExitCode(browser) {
  const file = join(work, `exit-code-${browser.launcherTag}`);
  const ended = await waitFor(() => existsSync(file));
  return ended ? Number(readFileSync(file, "utf8").trim()) : undefined;
}

// URLs the desktop's default application was handed: "<argument count> <url>".
const openedFile = join(work, "opened.txt");
export function openedUrls() {
  return existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : [];
}
