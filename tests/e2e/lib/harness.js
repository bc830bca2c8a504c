// Sessions on the real launcher through the WebKitWebDriver that run.sh
// started, and the page-side helpers the tests share. Every uiTest opens a
// fresh launcher and closes it afterwards; a failing one saves a screenshot.
import { test } from "node:test";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { remote } from "webdriverio";

const work = required("QVL_E2E_WORK");
const artifacts = required("QVL_E2E_ARTIFACTS");
const driverPort = Number(required("QVL_E2E_DRIVER_PORT"));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start the tests through tests/e2e/run.sh`);
  return value;
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Every limit of these tests is a guard against a hang, never a measure of
// speed: a loaded two-core machine running a sanitized launcher can take
// many times as long as a quiet one. The build sets the factor
// (QVL_E2E_LIMIT_SCALE); `limit` is what a test's own time-outs go through.
const limitScale = Number(process.env.QVL_E2E_LIMIT_SCALE) || 1;
export const limit = (ms) => ms * limitScale;

// The wait ends as soon as `read` gives a value; only a failing wait ever
// reaches its limit.
export async function waitFor(read, { timeout = 30000, interval = 50 } = {}) {
  const deadline = Date.now() + limit(timeout);
  for (;;) {
    const value = await read();
    if (value || Date.now() > deadline) return value;
    await sleep(interval);
  }
}

// The switch that keeps the launcher from looking for an update of itself.
export const SKIP_SELF_UPDATE = "--eqkxzs-iofwbp";

// A fresh launcher window. `home` names its data folder (launcher.db): every
// session with the same name shares it, and "shared" is the one of every
// session that names none. The self-update stays off unless `selfUpdate`.
// `env` adds variables to the launcher's environment (and so to the game's).
export async function openLauncher({ home = "shared", selfUpdate = false, env = {} } = {}) {
  const tag = `${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
  const args = ["--automation", `--e2e-session=${tag}`, `--e2e-home=${home}`];
  for (const [name, value] of Object.entries(env)) args.push(`--e2e-env=${name}=${value}`);
  if (!selfUpdate) args.push(SKIP_SELF_UPDATE);
  const browser = await remote({
    hostname: "127.0.0.1",
    port: driverPort,
    path: "/",
    logLevel: "silent",  // refused commands are expected here; failures throw
    connectionRetryCount: 0,
    capabilities: {
      "webkitgtk:browserOptions": { binary: join(work, "bin", "launch"), args },
      "wdio:enforceWebDriverClassic": true,
    },
  });
  // The page's start-up has run once the saved settings have been answered.
  const started = await waitFor(
    () => browser.execute(() => document.querySelector('[data-startup="settled"]') !== null),
    { timeout: 30000 },
  );
  if (!started) {
    await browser.deleteSession().catch(() => {});
    throw new Error("the page did not finish its start-up");
  }
  browser.launcherTag = tag;
  browser.launcherHome = home;
  return browser;
}

// A data-home name no other session uses.
export function freshHome(label) {
  return `${label.replace(/[^A-Za-z0-9_-]+/g, "_")}-${Math.random().toString(36).slice(2, 8)}`;
}

// The directory of an edition: beside the launcher copy that every session runs.
export function editionDir(slug) {
  return join(work, "bin", slug);
}

// Puts the demo edition's files of `version` (as the build installed them
// from its packs) into an edition directory, for tests that need an
// installed game but not the install.
export function placeDemoEdition(slug, version = "1.0.0") {
  const tree = join(required("QVL_E2E_DEMO_DIR"), "trees", version);
  if (!existsSync(join(tree, "qvl.exe"))) throw new Error(`no demo edition at ${tree}; build the project first`);
  cpSync(tree, editionDir(slug), { recursive: true });
}

// The path of launcher.db in a data home.
export function launcherDb(home) {
  return join(work, "homes", home, "com.quorvale.launcher", "launcher.db");
}

// The settings rows of a home's launcher.db, as stored (the token protected):
// { variable: value }; empty when the file does not exist yet.
//
// The launcher writes launcher.db with no busy time-out, so a reader holding
// even a shared lock at the moment of a commit makes that save fail. The
// file is therefore read as immutable, which takes no lock at all; a read
// that meets a write half done fails or looks malformed and is taken again.
export function storedSettings(home) {
  const file = launcherDb(home);
  if (!existsSync(file)) return {};
  const uri = `${pathToFileURL(file).href}?immutable=1`;
  for (let attempt = 1; ; attempt++) {
    try {
      const rows = execFileSync("sqlite3", ["-json", uri, "SELECT variable, value FROM settings"], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "pipe"],
      });
      return Object.fromEntries((rows.trim() ? JSON.parse(rows) : []).map((row) => [row.variable, row.value]));
    } catch (error) {
      if (attempt >= 40) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 25);
    }
  }
}

// Writes settings rows into a home's launcher.db as an earlier launcher left
// them (a token in clear, as older launchers stored it).
export function seedSettings(home, settings) {
  const file = launcherDb(home);
  mkdirSync(dirname(file), { recursive: true });
  const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;
  const rows = Object.entries(settings).map(([variable, value]) => `(${quote(variable)}, ${quote(value)})`);
  const sql = "CREATE TABLE IF NOT EXISTS settings (variable text primary key, value text);" +
    (rows.length ? `INSERT OR REPLACE INTO settings (variable, value) VALUES ${rows.join(", ")};` : "");
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", file, sql]);
}

// The screen AppRoot shows.
export async function currentScreen(browser) {
  return browser.execute(() => document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null);
}

export async function waitForScreen(browser, screen, options) {
  const reached = await waitFor(async () => (await currentScreen(browser)) === screen, options);
  if (!reached) throw new Error(`the page shows ${await currentScreen(browser)}, not ${screen}`);
}

export async function saveScreenshot(browser, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name.replace(/[^A-Za-z0-9_-]+/g, "_")}.png`);
  try {
    await browser.saveScreenshot(file);
    console.error(`screenshot: ${file}`);
  } catch (error) {
    console.error(`no screenshot for "${name}": ${error.message}`);
  }
}

// A screenshot of what the page shows now: the window paints a moment after
// the page changes, and images after they are decoded, so a screenshot taken
// at once may show an earlier frame.
export async function lookAt(browser, name) {
  await waitFor(() => browser.execute(() => Array.from(document.images).every((image) => image.complete)));
  await browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await saveScreenshot(browser, name);
}

// Where the element of `selector` lies on the surface, in surface px
// ({ left, top, right, bottom }, rounded), whether that is wholly inside the
// 970 x 700 surface, and the other drawn elements it meets: every element on
// the surface with a box, except the full-surface backgrounds (.container)
// and the element's own ancestors and descendants. Null when there is none.
export function placementOf(browser, selector) {
  return browser.execute((selector) => {
    const surface = document.querySelector(".app-surface");
    const element = surface?.querySelector(selector);
    if (!element) return null;
    const origin = surface.getBoundingClientRect();
    const scale = origin.width / 970;
    const onSurface = (box) => ({
      left: (box.left - origin.left) / scale,
      top: (box.top - origin.top) / scale,
      right: (box.right - origin.left) / scale,
      bottom: (box.bottom - origin.top) / scale,
    });
    const own = onSurface(element.getBoundingClientRect());
    const meets = [];
    for (const other of surface.querySelectorAll("*")) {
      if (other === element || other.contains(element) || element.contains(other) || other.closest(".container")) continue;
      const box = onSurface(other.getBoundingClientRect());
      if (box.right <= box.left || box.bottom <= box.top) continue;
      if (box.left < own.right && own.left < box.right && box.top < own.bottom && own.top < box.bottom) {
        meets.push(`${other.tagName.toLowerCase()}.${[...other.classList].join(".")} "${other.textContent.slice(0, 20)}"`);
      }
    }
    const rect = Object.fromEntries(Object.entries(own).map(([side, value]) => [side, Math.round(value * 10) / 10]));
    const inside = own.left >= 0 && own.top >= 0 && own.right <= 970 && own.bottom <= 700;
    return { rect, inside, meets };
  }, selector);
}

// One test on a fresh launcher window; `options` go to openLauncher.
export function uiTest(name, body, options = {}) {
  test(name, async (context) => {
    const browser = await openLauncher(options);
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
