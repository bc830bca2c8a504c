// Sign-in, remembered sign-in and logout in the real window, against the
// account-service stand-in.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { DEMO, SUSPENDED, startAccountService } from "../lib/account_service.js";
import {
  currentScreen,
  freshHome,
  invoke,
  lookAt,
  openLauncher,
  placementOf,
  saveScreenshot,
  seedSettings,
  sleep,
  storedSettings,
  waitFor,
  waitForScreen,
} from "../lib/harness.js";

const UNKNOWN_LOGIN_ERROR = "Unknown login error. Please try again later.";
// How long a page is given to do something it must not do.
const SETTLE_MS = 1500;

let service;
before(async () => {
  service = await startAccountService();
});
after(() => service?.stop());
beforeEach(() => service.reset());

// One launcher session on its own data home; a screenshot when it fails.
async function withLauncher(home, name, body) {
  const browser = await openLauncher({ home });
  try {
    return await body(browser);
  } catch (error) {
    await saveScreenshot(browser, name);
    throw error;
  } finally {
    await browser.deleteSession().catch(() => {});
  }
}

function launcherTest(name, body) {
  test(name, (context) => {
    const home = freshHome(name);
    return withLauncher(home, name, (browser) => body(browser, home, context));
  });
}

async function fillForm(browser, { email, password, remember = false }) {
  await browser.$("#input-email").setValue(email);
  await browser.$("#input-password").setValue(password);
  if (remember) await browser.$(".login-remember").click();
  assert.equal(await browser.$("#input-remember").isSelected(), remember);
}

const clickLogin = (browser) => browser.$("#login-form button").click();
const loginError = (browser) => browser.$(".login-error").getText();
const requestsTo = async (route) => (await service.requests()).filter((request) => request.route === route);

async function waitForRequests(route, count) {
  const seen = await waitFor(async () => (await requestsTo(route)).length >= count);
  assert.ok(seen, `no ${route} request came`);
  return requestsTo(route);
}

// The settings a sign-in saves, as launcher.db holds them.
function signInSettings(home) {
  const { username, remember, token } = storedSettings(home);
  return JSON.parse(JSON.stringify({ username, remember, token }));
}

// What a successful sign-in leaves in launcher.db once its saves are done
// (the token, empty or not, is saved last).
async function waitForSavedSignIn(home) {
  const saved = await waitFor(() => "token" in storedSettings(home));
  assert.ok(saved, "the sign-in was never saved");
  return signInSettings(home);
}

// Replies that refuse, one after the other in one window; neighbours show
// different texts, so each new text is the answer to the new click.
const REFUSALS = [
  ["a suspended account", SUSPENDED, null, "This account is suspended. Contact support."],
  ["HTTP 401", DEMO, { status: 401, json: { status: 1, error: "Unauthorized" } }, UNKNOWN_LOGIN_ERROR],
  ["a wrong password", { ...DEMO, password: "not-the-password" }, null, "Invalid email or password."],
  ["a reply without a body", DEMO, { body: "" }, UNKNOWN_LOGIN_ERROR],
  ["a refusal without a reason", DEMO, { json: { status: 4 } }, ""],
];

launcherTest("refused sign-ins show the reason in red, or the generic error, and save nothing", async (browser, home) => {
  for (const [index, [what, account, reply, shown]] of REFUSALS.entries()) {
    if (index > 0) await sleep(1000); // the Login button takes one click a second
    await service.setReply("login", reply);
    await fillForm(browser, account);
    await clickLogin(browser);
    await waitForRequests("login", index + 1);
    const answered = await waitFor(async () => (await loginError(browser)).trim() === shown);
    assert.ok(answered, `${what}: the error line reads "${await loginError(browser)}", not "${shown}"`);
    assert.equal(await currentScreen(browser), "LoginScreen", what);
  }
  assert.equal((await browser.$(".login-error").getCSSProperty("color")).parsed.hex, "#ff0000");
  await sleep(SETTLE_MS);
  assert.deepEqual(signInSettings(home), {});
  assert.equal((await requestsTo("me")).length, 0);
});

// The form's controls and texts, by what they are.
const FORM_PARTS = {
  email: "#input-email",
  password: "#input-password",
  remember: ".login-remember",
  error: ".login-error",
  login: "#login-form button",
  notice: ".login-notice",
  version: ".login-version",
};

async function formPlacement(browser) {
  const placed = {};
  for (const [part, selector] of Object.entries(FORM_PARTS)) placed[part] = await placementOf(browser, selector);
  return placed;
}

launcherTest("a 600-character refusal scrolls in its own box: every control stays in place and on the surface", async (browser) => {
  const before = await formPlacement(browser);
  const reason = `${"Your account could not be signed in because ".repeat(13)}end.`.slice(0, 600);
  await service.setReply("login", { json: { status: 1, error: reason } });
  await fillForm(browser, DEMO);
  await clickLogin(browser);
  const shown = await waitFor(() => browser.execute(() => document.querySelector(".login-error").textContent.length > 1));
  assert.ok(shown, "the refusal never showed");
  await lookAt(browser, "long refusal");

  const after = await formPlacement(browser);
  for (const part of Object.keys(FORM_PARTS)) {
    assert.deepEqual(after[part].rect, before[part].rect, `${part} moved`);
    assert.ok(after[part].inside, `${part} leaves the surface: ${JSON.stringify(after[part].rect)}`);
  }
  // The whole reason is there to scroll to.
  const box = await browser.execute(() => {
    const error = document.querySelector(".login-error");
    return { text: error.textContent, title: error.title, scrolls: error.scrollHeight > error.clientHeight };
  });
  assert.deepEqual(box, { text: reason, title: reason, scrolls: true });
});

// A box the player recognises: an outline around a fill of another colour
// when unticked, a tick drawn in it when ticked (the native box under the
// page's input style was a solid white square with neither).
launcherTest("the Remember box is drawn as an outlined box, and ticked with a tick", async (browser) => {
  const look = () =>
    browser.execute(() => {
      const style = getComputedStyle(document.querySelector("#input-remember"));
      return {
        outlined: parseFloat(style.borderTopWidth) >= 1 && style.borderTopColor !== "rgba(0, 0, 0, 0)" && style.borderTopColor !== style.backgroundColor,
        tick: style.backgroundImage.startsWith("url("),
      };
    });
  assert.deepEqual(await look(), { outlined: true, tick: false });
  await lookAt(browser, "remember unticked");
  await browser.$(".login-remember").click();
  assert.equal(await browser.$("#input-remember").isSelected(), true);
  assert.equal((await look()).tick, true);
  await lookAt(browser, "remember ticked");
});

describe("sign-in accepted", () => {
  async function signIn(browser, remember) {
    await fillForm(browser, { ...DEMO, remember });
    await clickLogin(browser);
    await waitForScreen(browser, "MainScreen");
  }

  launcherTest("Remember unticked: MainScreen; launcher.db holds the address, remember false and no token", async (browser, home) => {
    await signIn(browser, false);
    const [login] = await requestsTo("login");
    assert.deepEqual(JSON.parse(login.body), { email: DEMO.email, password: DEMO.password, version: 21 });
    assert.equal(login.origin, "quorvale://localhost");
    assert.equal((await waitForRequests("me", 1))[0].token, DEMO.token);
    assert.equal((await waitForRequests("versions", 1))[0].token, DEMO.token);

    assert.deepEqual(await waitForSavedSignIn(home), { username: DEMO.email, remember: "false", token: "" });
    assert.equal((await invoke(browser, "load_database")).ok.token, "");
    // No edition was chosen, so the list makes "qvl" the current one.
    assert.equal(await waitFor(() => storedSettings(home).current_game), "qvl");
  });

  test("Remember ticked: the token is kept protected, the next start signs in without a sign-in request, logout forgets it", async () => {
    const home = freshHome("remembered");
    await withLauncher(home, "remembered: sign-in", async (browser) => {
      await signIn(browser, true);
      const saved = await waitForSavedSignIn(home);
      assert.equal(saved.username, DEMO.email);
      assert.equal(saved.remember, "true");
      assert.match(saved.token, /^qvlprot1:/, "the token is stored protected");
      assert.ok(!saved.token.includes(DEMO.token));
      assert.equal((await invoke(browser, "load_database")).ok.token, DEMO.token);
    });

    await service.reset();
    await withLauncher(home, "remembered: next start and logout", async (browser) => {
      await waitForScreen(browser, "MainScreen");
      assert.equal((await requestsTo("login")).length, 0);
      assert.equal((await requestsTo("me"))[0].token, DEMO.token);

      await browser.$("button=Logout").click();
      await waitForScreen(browser, "LoginScreen");
      assert.equal(await browser.$("#input-email").getValue(), DEMO.email);
      assert.equal(await browser.$("#input-password").getValue(), "");
      assert.equal(await browser.$("#input-remember").isSelected(), false);
      assert.deepEqual(signInSettings(home), { username: DEMO.email, remember: "false", token: "" });
    });
  });

  // The sign-in's saves come a second after its reply; a logout within that
  // second must not be undone by them.
  launcherTest("Remember ticked and a logout within a second: the logout sticks", async (browser, home, context) => {
    await signIn(browser, true);
    const beforeSaves = !("token" in storedSettings(home));
    await browser.$("button=Logout").click();
    await waitForScreen(browser, "LoginScreen");
    if (!beforeSaves) context.diagnostic("the sign-in's saves came before the logout; the race was not tried");
    await sleep(1000 + SETTLE_MS);
    const { remember, token } = signInSettings(home);
    assert.deepEqual({ remember, token }, { remember: "false", token: "" });
    assert.equal((await invoke(browser, "load_database")).ok.remember, false);
    assert.equal(await currentScreen(browser), "LoginScreen");
  });
});

describe("a saved token that does not sign in", () => {
  test('"remember" false: the saved token is ignored and the e-mail fills the field', async () => {
    const home = freshHome("not-remembered");
    seedSettings(home, { username: DEMO.email, remember: "false", token: DEMO.token });
    await withLauncher(home, "not remembered", async (browser) => {
      await waitFor(async () => (await browser.$("#input-email").getValue()) === DEMO.email);
      await sleep(SETTLE_MS);
      assert.equal(await currentScreen(browser), "LoginScreen");
      assert.deepEqual(await service.requests(), []);
    });
  });

  for (const [what, reply] of [
    ["status 1", { json: { status: 1 } }],
    ["no status", { json: { email: DEMO.email } }],
  ]) {
    test(`a token check answering ${what} keeps LoginScreen`, async () => {
      const home = freshHome(`token ${what}`);
      seedSettings(home, { remember: "true", token: DEMO.token });
      await service.setReply("me", reply);
      await withLauncher(home, `token check ${what}`, async (browser) => {
        await waitForRequests("me", 1);
        await sleep(SETTLE_MS);
        assert.equal(await currentScreen(browser), "LoginScreen");
        assert.equal((await requestsTo("versions")).length, 0);
      });
    });
  }
});

launcherTest("only the Login button signs in: Enter does nothing, and a second click within 1000 ms is ignored", async (browser) => {
  await service.setReply("login", { json: { status: 1, error: "Try again." } });
  await fillForm(browser, DEMO);
  await browser.$("#input-password").addValue("\uE007");
  await sleep(SETTLE_MS);
  assert.equal((await requestsTo("login")).length, 0, "Enter sent a sign-in");

  await browser.execute(() => {
    const button = document.querySelector("#login-form button");
    button.click();
    button.click();
  });
  await waitForRequests("login", 1);
  await sleep(300);
  assert.equal((await requestsTo("login")).length, 1, "the second click sent a sign-in");
  await sleep(1000); // the player waits a moment and tries again
  await clickLogin(browser);
  await waitForRequests("login", 2);
});
