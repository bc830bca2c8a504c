import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { start_loopback_server, type LoopbackServer } from "../test_support/loopback_server";
import type { GameEntry } from "../types";
import {
  display_name_of,
  fetch_games_list,
  latest_version_of,
  login_with_password,
  logout,
  token_accepted,
  UNKNOWN_LOGIN_ERROR,
  validate_token,
  version_in,
  type AccountServices,
  type AccountSession,
} from "./account";

let server: LoopbackServer;
let consoleSpies: MockInstance[];

beforeAll(async () => {
  server = await start_loopback_server();
});
afterAll(() => server.close());
beforeEach(() => {
  server.requests.length = 0;
  consoleSpies = (["log", "error", "debug", "info", "warn"] as const).map((level) =>
    vi.spyOn(console, level).mockImplementation(() => {}),
  );
});
afterEach(() => vi.restoreAllMocks());

// Everything written to the console during the test, as one text.
function console_text(): string {
  return consoleSpies.flatMap((spy) => spy.mock.calls.map((call) => call.join(" "))).join("\n");
}

// What a sign-in does, in order: setter calls, the wait and the saves, each
// save's start and end apart so that overlapping saves would show.
function recording_services(failOn?: string) {
  const events: string[] = [];
  const services: AccountServices = {
    base: server.base,
    async save_variable(variable, value) {
      events.push(`save ${variable}=${value}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (variable === failOn) throw "database is locked (code 5)";
      events.push(`saved ${variable}`);
    },
    async sleep_ms(ms) {
      events.push(`sleep ${ms}`);
    },
  };
  const setToken = (token: string) => events.push(`token ${token}`);
  const setLoginError = (text: string) => events.push(`error ${text}`);
  return { events, services, setToken, setLoginError };
}

function session_with(token: string, currentGame = "") {
  const state = { token, currentGame, validatedToken: "unset", gamesList: null as GameEntry[] | null };
  const session: AccountSession = {
    token_now: () => state.token,
    current_game_now: () => state.currentGame,
    setValidatedToken: (value) => (state.validatedToken = value),
    setGamesList: (list) => (state.gamesList = list),
    setCurrentGame: (slug) => (state.currentGame = slug),
  };
  return { state, session };
}

const QVL = { slug: "qvl", version: "1.4.0", chunks_url: "http://c/qvl", manifest_url: "http://m/qvl.json" };
const DEV = { slug: "qvl_dev", version: "2.0.0-dev", chunks_url: "http://c/dev", manifest_url: "http://m/dev.json" };

describe("display_name_of", () => {
  it.each([
    ["qvl", "Quorvale"],
    ["qvl_fnf", "Quorvale - Closed Testing"],
    ["qvl_stg", "Quorvale - Staging"],
    ["qvl_dev", "Quorvale - Development"],
    ["qvl_event", "qvl_event"],
    ["toString", "toString"],
    ["", ""],
  ])("%s is shown as %s", (slug, name) => {
    expect(display_name_of(slug)).toBe(name);
  });
});

describe("login_with_password", () => {
  it("sends email, password and the version number, in that order, as JSON", async () => {
    server.answer("/account/login", { json: { status: 1, error: "no" } });
    const { services, setToken, setLoginError } = recording_services();
    await login_with_password("ann@example.com", "pa\"ss", false, 21, setToken, setLoginError, services);
    const [request] = server.requests;
    expect(request.method).toBe("POST");
    expect(request.path).toBe("/account/login");
    expect(request.body).toBe('{"email":"ann@example.com","password":"pa\\"ss","version":21}');
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers.accept).toBe("application/json, text/plain, */*");
    expect(console_text()).toContain("Logging in with email ann@example.com");
  });

  it.each([
    ["a refusal shows its reason", { json: { status: 1, error: "Wrong e-mail or password." } }, "Wrong e-mail or password."],
    ["a refusal without a reason shows nothing", { json: { status: 3 } }, ""],
    ["HTTP 401", { status: 401, json: { status: 1, error: "Unauthorized" } }, UNKNOWN_LOGIN_ERROR],
    ["HTTP 500", { status: 500, body: "oops" }, UNKNOWN_LOGIN_ERROR],
    ["an empty body", { body: "" }, UNKNOWN_LOGIN_ERROR],
    ["a null body", { body: "null" }, UNKNOWN_LOGIN_ERROR],
    ["a body that is not JSON", { body: "<html>secret-pass</html>" }, UNKNOWN_LOGIN_ERROR],
    ["status 0 without a token", { json: { status: 0 } }, UNKNOWN_LOGIN_ERROR],
  ])("%s; no token is set and nothing is saved", async (_, reply, shown) => {
    server.answer("/account/login", reply);
    const { events, services, setToken, setLoginError } = recording_services();
    await login_with_password("ann@example.com", "secret-pass", true, 21, setToken, setLoginError, services);
    expect(events).toEqual([`error ${shown}`]);
    expect(console_text()).not.toContain("secret-pass");
  });

  it("an unreachable service shows the generic error", async () => {
    const { events, services, setToken, setLoginError } = recording_services();
    services.base = "http://127.0.0.1:1/api";
    await login_with_password("ann@example.com", "secret-pass", false, 21, setToken, setLoginError, services);
    expect(events).toEqual([`error ${UNKNOWN_LOGIN_ERROR}`]);
    expect(console_text()).toMatch(/Login failed: \/account\/login/);
  });

  it.each([
    [false, ""],
    [true, "tok-123"],
  ])("remember %s: token set, then after 1000 ms username, remember and token saved one after the other", async (remember, savedToken) => {
    server.answer("/account/login", { json: { status: 0, token: "tok-123" } });
    const { events, services, setToken, setLoginError } = recording_services();
    await login_with_password("ann@example.com", "pw", remember, 21, setToken, setLoginError, services);
    expect(events).toEqual([
      "error ",
      "token tok-123",
      "sleep 1000",
      "save username=ann@example.com",
      "saved username",
      `save remember=${remember}`,
      "saved remember",
      `save token=${savedToken}`,
      "saved token",
    ]);
  });

  it("a failed save shows the generic error, keeps the sign-in and logs neither password nor token", async () => {
    server.answer("/account/login", { json: { status: 0, token: "tok-456" } });
    const { events, services, setToken, setLoginError } = recording_services("remember");
    await login_with_password("ann@example.com", "hunter2", true, 21, setToken, setLoginError, services);
    expect(events).toEqual([
      "error ",
      "token tok-456",
      "sleep 1000",
      "save username=ann@example.com",
      "saved username",
      "save remember=true",
      `error ${UNKNOWN_LOGIN_ERROR}`,
    ]);
    expect(console_text()).toContain("Login failed: database is locked (code 5)");
    expect(console_text()).not.toMatch(/hunter2|tok-456/);
  });
});

describe("validate_token", () => {
  it("sends the bare token in the authorization header", async () => {
    server.answer("/account/me", { json: { status: 0 } });
    const { state, session } = session_with("tok abc");
    await validate_token(session, server.base);
    expect(server.requests[0].method).toBe("GET");
    expect(server.requests[0].headers.authorization).toBe("tok abc");
    expect(server.requests[0].headers.accept).toBe("application/json, text/plain, */*");
    expect(state.validatedToken).toBe("tok abc");
  });

  it.each([
    ["status 1", { json: { status: 1 } }],
    ["no status", { json: { user: "ann" } }],
    ["status as text", { json: { status: "0" } }],
    ["HTTP 401", { status: 401, json: { status: 0 } }],
    ["no body", { body: "" }],
  ])("%s signs out", async (_, reply) => {
    server.answer("/account/me", reply);
    const { state, session } = session_with("tok");
    await validate_token(session, server.base);
    expect(state.validatedToken).toBe("");
  });

  it("an empty token signs out without a request", async () => {
    const { state, session } = session_with("");
    await validate_token(session, server.base);
    expect(state.validatedToken).toBe("");
    expect(server.requests).toEqual([]);
  });

  it.each([
    [{ status: 0 }, true],
    [{ status: 0, name: "ann" }, true],
    [{ status: 1 }, false],
    [{}, false],
    [[{ status: 0 }], false],
    [null, false],
    [0, false],
    ["ok", false],
  ])("token_accepted(%j) is %s", (reply, accepted) => {
    expect(token_accepted(reply)).toBe(accepted);
  });
});

describe("fetch_games_list", () => {
  it("sends the token URL-encoded and lists the editions in the reply's order with their names", async () => {
    server.answer("/game/versions", { json: { versions: [DEV, QVL, { ...QVL, slug: "qvl_event" }] } });
    const { state, session } = session_with("a+b/c d", "qvl_dev");
    const list = await fetch_games_list(session, server.base);
    expect(server.requests[0].query).toBe("?token=a%2Bb%2Fc%20d");
    expect(list.map((entry) => [entry.slug, entry.name])).toEqual([
      ["qvl_dev", "Quorvale - Development"],
      ["qvl", "Quorvale"],
      ["qvl_event", "qvl_event"],
    ]);
    expect(list[0]).toEqual({ ...DEV, name: "Quorvale - Development" });
    expect(state.gamesList).toEqual(list);
    expect(state.currentGame).toBe("qvl_dev");
  });

  it.each([
    ["a list with qvl", [QVL, DEV], "qvl"],
    ["a list without qvl", [DEV], "qvl"],
    ["an empty list", [], ""],
  ])("no edition chosen and %s: the current game becomes %j", async (_, versions, current) => {
    server.answer("/game/versions", { json: { versions } });
    const { state, session } = session_with("tok", "");
    await fetch_games_list(session, server.base);
    expect(state.gamesList).toHaveLength(versions.length);
    expect(state.currentGame).toBe(current);
  });

  it.each([
    ["a reply without versions", { json: { editions: [QVL] } }, false],
    ["a reply without a body", { body: "" }, false],
    ["versions that are not a list", { json: { versions: { qvl: QVL } } }, true],
    ["HTTP 500", { status: 500, body: "" }, true],
  ])("%s: an empty result and the list as it was", async (_, reply, logged) => {
    server.answer("/game/versions", reply);
    const { state, session } = session_with("secret-token", "");
    expect(await fetch_games_list(session, server.base)).toEqual([]);
    expect(state.gamesList).toBeNull();
    expect(state.currentGame).toBe("");
    expect(console_text().includes("Failed to fetch games list:")).toBe(logged);
    expect(console_text()).not.toContain("secret-token");
  });
  it.each([
    ["no slug", { version: "1" }],
    ["a number for a slug", { ...QVL, slug: 7 }],
    ["null for a slug", { ...QVL, slug: null }],
    ["null in place of an edition", null],
    ["a text in place of an edition", "qvl_stg"],
  ])("an entry with %s is skipped with a console line; the others are listed", async (_, bad) => {
    server.answer("/game/versions", { json: { versions: [QVL, bad, DEV] } });
    const { state, session } = session_with("tok", "");
    const list = await fetch_games_list(session, server.base);
    expect(list.map((entry) => entry.slug)).toEqual(["qvl", "qvl_dev"]);
    expect(state.gamesList).toEqual(list);
    expect(state.currentGame).toBe("qvl");
    expect(console_text()).toContain("Skipping edition 2 of the games list: it has no slug");
    expect(console_text()).not.toContain("Failed to fetch games list:");
  });
});

describe("latest_version_of", () => {
  it("fetches the list again, refreshing it, and answers the edition's version", async () => {
    server.answer("/game/versions", { json: { versions: [QVL, DEV] } });
    const { state, session } = session_with("tok", "qvl_dev");
    expect(await latest_version_of(session, "qvl_dev", server.base)).toBe("2.0.0-dev");
    expect(state.gamesList).toHaveLength(2);
  });

  const entry = (slug: string, version: string): GameEntry => ({ ...QVL, slug, name: slug, version });
  it.each([
    ["the first entry with the slug", [entry("qvl", "1"), entry("qvl", "2")], "qvl", "1"],
    ["no entry with the slug", [entry("qvl", "1")], "qvl_dev", null],
    ["an entry without a version", [entry("qvl", "")], "qvl", null],
    ["an empty list", [], "qvl", null],
  ])("version_in: %s", (_, list, slug, version) => {
    expect(version_in(list, slug)).toBe(version);
  });
});

describe("a reply for a token that is no longer in use is dropped", () => {
  it("a token check that answers after a logout does not sign the user back in", async () => {
    server.answer("/account/me", { json: { status: 0 } });
    const release = server.hold("/account/me");
    const { state, session } = session_with("old-token");
    const checking = validate_token(session, server.base);
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    state.token = "";
    release();
    await checking;
    expect(state.validatedToken).toBe("unset");
  });

  it("an edition list that answers after the token changed changes nothing", async () => {
    server.answer("/game/versions", { json: { versions: [QVL] } });
    const release = server.hold("/game/versions");
    const { state, session } = session_with("old-token", "");
    const fetching = latest_version_of(session, "qvl", server.base);
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    state.token = "new-token";
    release();
    expect(await fetching).toBeNull();
    expect(state.gamesList).toBeNull();
    expect(state.currentGame).toBe("");
  });
});

describe("logout", () => {
  it('saves remember "false", then an empty token, then signs out', async () => {
    const { events, services } = recording_services();
    const setters = { setRememberMe: (value: boolean) => events.push(`remember ${value}`), setToken: (token: string) => events.push(`token ${token}`) };
    await logout(setters, services);
    expect(events).toEqual(["save remember=false", "saved remember", "save token=", "saved token", "remember false", "token "]);
  });

  it.each(["remember", "token"])("a rejected save of %s stops it and the user stays signed in", async (failing) => {
    const { events, services } = recording_services(failing);
    const setters = { setRememberMe: (value: boolean) => events.push(`remember ${value}`), setToken: (token: string) => events.push(`token ${token}`) };
    await logout(setters, services);
    expect(events.at(-1)).toBe(`save ${failing}=${failing === "remember" ? "false" : ""}`);
    expect(events.some((event) => event.startsWith("token") || event.startsWith("remember "))).toBe(false);
  });
});

describe("a logout or another sign-in drops the pending saves of the sign-in before", () => {
  type Step = "the wait" | "the username save" | "the remember save" | "the end";

  // launcher.db as the saves leave it, written in the order of the calls (as
  // the backend answers them), and one interleaved action run once when the
  // first sign-in reaches `step`: during the wait, while a save is in flight,
  // or after its last save.
  function interleaving(step: Step, action: (services: AccountServices) => Promise<void>) {
    const stored: Record<string, string> = {};
    let fired = false;
    let pending: Promise<void> = Promise.resolve();
    const run_once = () => {
      if (fired) return Promise.resolve();
      fired = true;
      pending = action(services);
      return pending;
    };
    const services: AccountServices = {
      base: server.base,
      async save_variable(variable, value) {
        stored[variable] = value;
        if (step === `the ${variable} save`) void run_once();
        await new Promise((resolve) => setTimeout(resolve, 5));
      },
      async sleep_ms() {
        if (step === "the wait") await run_once();
      },
    };
    const finish = async () => {
      if (step === "the end") await run_once();
      await pending;
    };
    return { stored, services, finish };
  }

  const setters = (tokens: string[]) => ({ setRememberMe: () => {}, setToken: (token: string) => tokens.push(token) });
  const logout_now = (tokens: string[]) => (services: AccountServices) => logout(setters(tokens), services);
  const bob_signs_in = (tokens: string[]) => (services: AccountServices) =>
    login_with_password("bob@example.com", "pw", false, 21, (token) => tokens.push(token), () => {}, services);

  const LOGGED_OUT = { remember: "false", token: "" };
  it.each([
    ["a logout during the wait", "the wait", logout_now, LOGGED_OUT],
    ["a logout while the user name is saved", "the username save", logout_now, { username: "ann@example.com", ...LOGGED_OUT }],
    ["a logout while the remember flag is saved", "the remember save", logout_now, { username: "ann@example.com", ...LOGGED_OUT }],
    ["a logout after the saves", "the end", logout_now, { username: "ann@example.com", ...LOGGED_OUT }],
    ["another sign-in during the wait", "the wait", bob_signs_in, { username: "bob@example.com", remember: "false", token: "" }],
  ] as const)("%s: launcher.db holds what the last session saved", async (_, step, action, expected) => {
    server.answer("/account/login", { json: { status: 0, token: "tok-123" } });
    const tokens: string[] = [];
    const { stored, services, finish } = interleaving(step, action(tokens));
    await login_with_password("ann@example.com", "pw", true, 21, (token) => tokens.push(token), () => {}, services);
    await finish();
    expect(stored).toEqual(expected);
    expect(tokens.at(-1)).toBe(action === logout_now ? "" : "tok-123");
  });
});
