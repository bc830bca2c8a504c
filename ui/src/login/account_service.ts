// The account service's three requests in their wire forms. Each answers the
// reply body read as JSON (null when the body is empty) or fails: a network
// failure, an HTTP status outside 200-299, or a body that is not JSON. Failure
// texts name the request by its path only, since the edition-list URL carries
// the token.

export const ACCEPT = "application/json, text/plain, */*";

export class AccountServiceError extends Error {}

export function request_sign_in(base: string, email: string, password: string, version: number): Promise<unknown> {
  return request(base, "/account/login", {
    method: "POST",
    headers: { Accept: ACCEPT, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password, version }),
  });
}

// The bare token, no scheme word before it.
export function request_token_check(base: string, token: string): Promise<unknown> {
  return request(base, "/account/me", { method: "GET", headers: { Accept: ACCEPT, authorization: token } });
}

export function request_game_versions(base: string, token: string): Promise<unknown> {
  return request(base, "/game/versions", { method: "GET", headers: { Accept: ACCEPT } }, `?token=${encodeURIComponent(token)}`);
}

async function request(base: string, path: string, init: RequestInit, query = ""): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(base + path + query, init);
  } catch (error) {
    throw new AccountServiceError(`${path}: the account service cannot be reached (${reason_of(error)})`);
  }
  if (response.status < 200 || response.status > 299) {
    throw new AccountServiceError(`${path}: the account service answered HTTP ${response.status}`);
  }
  const body = await response.text();
  if (body.trim() === "") return null;
  try {
    return JSON.parse(body);
  } catch {
    throw new AccountServiceError(`${path}: the reply is not JSON`);
  }
}

function reason_of(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
