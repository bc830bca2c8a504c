// Sign-in, token check, edition list and logout: what AppRoot and the screens
// run against the account service, and the settings they save through the
// backend. A reply that arrives after the token it was sent for has changed
// (a logout, another sign-in) is dropped, so an old answer can never sign the
// user back in or bring back a list. Passwords and tokens never reach the
// console: every failure text goes through safe_error_text.
import { invoke_command } from "../bridge";
import { safe_error_text } from "../safe_error_text";
import { ACCOUNT_API_BASE } from "../settings";
import type { GameEntry, LoginReply } from "../types";
import { request_game_versions, request_sign_in, request_token_check } from "./account_service";

export const LAUNCHER_UI_VERSION = 21;
export const UNKNOWN_LOGIN_ERROR = "Unknown login error. Please try again later.";
export const SAVE_DELAY_MS = 1000;

// Where the sign-in functions reach the account service and the backend.
export type AccountServices = {
  base: string;
  save_variable(variable: string, value: string): Promise<unknown>;
  sleep_ms(ms: number): Promise<void>;
};

export function sleep_ms(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export const DEFAULT_SERVICES: AccountServices = {
  base: ACCOUNT_API_BASE,
  save_variable: (variable, value) => invoke_command("save_variable", { variable, value }),
  sleep_ms,
};

export function save_username(text: string, services = DEFAULT_SERVICES) {
  return services.save_variable("username", text);
}

export function save_remember_flag(remember: boolean, services = DEFAULT_SERVICES) {
  return services.save_variable("remember", remember ? "true" : "false");
}

export function save_token(text: string, services = DEFAULT_SERVICES) {
  return services.save_variable("token", text);
}

const DISPLAY_NAMES: Record<string, string> = {
  qvl: "Quorvale",
  qvl_fnf: "Quorvale - Closed Testing",
  qvl_stg: "Quorvale - Staging",
  qvl_dev: "Quorvale - Development",
};

export function display_name_of(slug: string): string {
  return Object.prototype.hasOwnProperty.call(DISPLAY_NAMES, slug) ? DISPLAY_NAMES[slug] : slug;
}

// The sign-in whose settings may still be saved. A sign-in saves a second
// after its reply; a logout or a newer sign-in in that second takes its place,
// and the older sign-in's saves still to come write nothing, so they cannot
// write back the remember flag and token that a logout has just cleared.
// Saves already sent reach the backend before any later one, as the backend
// answers save_variable in the order of the calls.
let savedSession = 0;

function begin_saved_session(): number {
  savedSession += 1;
  return savedSession;
}

function is_current_saved_session(session: number): boolean {
  return session === savedSession;
}

export async function login_with_password(
  email: string,
  password: string,
  rememberMe: boolean,
  version: number,
  setToken: (token: string) => void,
  setLoginError: (text: string) => void,
  services = DEFAULT_SERVICES,
): Promise<void> {
  console.log("Logging in with email " + email);
  let token = "";
  try {
    const reply = (await request_sign_in(services.base, email, password, version)) as LoginReply | null;
    if (reply === null || (reply as unknown) === "") {
      setLoginError(UNKNOWN_LOGIN_ERROR);
      return;
    }
    if (reply.status !== 0) {
      setLoginError(typeof reply.error === "string" ? reply.error : "");
      return;
    }
    if (typeof reply.token !== "string" || reply.token === "") {
      throw new Error("the account service accepted the sign-in but sent no token");
    }
    token = reply.token;
    setLoginError("");
    setToken(token);
    const session = begin_saved_session();
    await services.sleep_ms(SAVE_DELAY_MS);
    const saves = [
      () => save_username(email, services),
      () => save_remember_flag(rememberMe, services),
      () => save_token(rememberMe ? token : "", services),
    ];
    for (const save of saves) {
      if (!is_current_saved_session(session)) return;
      await save();
    }
  } catch (error) {
    // A failed save keeps the sign-in: the token is already in use.
    setLoginError(UNKNOWN_LOGIN_ERROR);
    console.error("Login failed:", safe_error_text(error, [password, token]));
  }
}

// AppRoot's sign-in state as the token check and the edition list read and
// change it. The *_now readers give the value at the moment they are called,
// not the one of an earlier draw.
export type AccountSession = {
  token_now(): string;
  current_game_now(): string;
  setValidatedToken(token: string): void;
  setGamesList(list: GameEntry[]): void;
  setCurrentGame(slug: string): void;
};

// Valid only for a JSON object whose status is exactly 0.
export function token_accepted(reply: unknown): boolean {
  return typeof reply === "object" && reply !== null && !Array.isArray(reply) && (reply as { status?: unknown }).status === 0;
}

export async function validate_token(session: AccountSession, base = ACCOUNT_API_BASE): Promise<void> {
  const token = session.token_now();
  if (token === "") {
    session.setValidatedToken("");
    return;
  }
  let accepted = false;
  try {
    accepted = token_accepted(await request_token_check(base, token));
  } catch {
    accepted = false;
  }
  if (session.token_now() !== token) return;
  session.setValidatedToken(accepted ? token : "");
}

// The editions of an edition-list reply, in its order; null when the reply
// carries no `versions` at all. Throws when `versions` is not a list. An
// element without a text slug cannot be chosen, installed or started: it is
// left out with a console line, so that one bad entry does not hide the rest.
export function games_list_of(reply: unknown): GameEntry[] | null {
  if (typeof reply !== "object" || reply === null || !("versions" in reply)) return null;
  const versions = (reply as { versions: unknown }).versions;
  if (!Array.isArray(versions)) throw new Error("versions is not a list");
  const list: GameEntry[] = [];
  versions.forEach((element: unknown, index) => {
    const entry = game_entry_of(element);
    if (entry === null) console.warn(`Skipping edition ${index + 1} of the games list: it has no slug`);
    else list.push(entry);
  });
  return list;
}

function game_entry_of(element: unknown): GameEntry | null {
  if (typeof element !== "object" || element === null || typeof (element as { slug?: unknown }).slug !== "string") return null;
  const entry = element as Record<string, unknown>;
  const text = (key: string) => (typeof entry[key] === "string" ? (entry[key] as string) : "");
  const slug = entry.slug as string;
  return {
    slug,
    name: display_name_of(slug),
    version: text("version"),
    chunks_url: text("chunks_url"),
    manifest_url: text("manifest_url"),
  };
}

// The edition chosen when none is: "qvl", whether or not the list holds it.
export function current_game_after_list(currentGame: string, list: GameEntry[]): string {
  return currentGame === "" && list.length > 0 ? "qvl" : currentGame;
}

export async function fetch_games_list(session: AccountSession, base = ACCOUNT_API_BASE): Promise<GameEntry[]> {
  const token = session.token_now();
  try {
    const reply = await request_game_versions(base, token);
    if (session.token_now() !== token) return [];
    const list = games_list_of(reply);
    if (list === null) return [];
    session.setGamesList(list);
    const currentGame = session.current_game_now();
    const chosen = current_game_after_list(currentGame, list);
    if (chosen !== currentGame) session.setCurrentGame(chosen);
    return list;
  } catch (error) {
    if (session.token_now() === token) console.error("Failed to fetch games list:", safe_error_text(error, [token]));
    return [];
  }
}

// The version of the first entry with `slug`; null when there is none or it has no version.
export function version_in(list: GameEntry[], slug: string): string | null {
  const entry = list.find((candidate) => candidate.slug === slug);
  return entry && entry.version !== "" ? entry.version : null;
}

export async function latest_version_of(session: AccountSession, slug: string, base = ACCOUNT_API_BASE) {
  return version_in(await fetch_games_list(session, base), slug);
}

type LogoutSetters = { setRememberMe(remember: boolean): void; setToken(token: string): void };

// Each step waits for the one before; a rejected save stops it and the user
// stays signed in. The saves of the sign-in still to come are dropped first.
export async function logout({ setRememberMe, setToken }: LogoutSetters, services = DEFAULT_SERVICES): Promise<void> {
  begin_saved_session();
  try {
    await save_remember_flag(false, services);
    await save_token("", services);
  } catch (error) {
    console.error("Logout failed:", safe_error_text(error));
    return;
  }
  setRememberMe(false);
  setToken("");
}
