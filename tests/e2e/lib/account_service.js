// The account-service stand-in (dev/account_service.py) on the port the page
// was built to call, for the tests of one file: started before them, reset
// before each, stopped after them. Replies can be changed while it runs.
import { readFileSync } from "node:fs";
import { standinFile, startStandin } from "./standin.js";

// The development build's account service (ui/build_settings.ts).
export const ACCOUNT_SERVICE_PORT = 8090;

// The stand-in's demo accounts (dev/account_service.json).
export const DEMO = { email: "demo@quorvale.test", password: "quorvale-demo", token: "demo-7f3a9c2e51b84d06" };
export const SUSPENDED = { email: "suspended@quorvale.test", password: "quorvale-demo" };

// The editions the stand-in lists for the demo account, as its data file
// holds them: { slug, version, manifest_url, chunks_url }.
export function standinEditions() {
  return JSON.parse(readFileSync(standinFile("account_service.json"), "utf8")).editions;
}

export async function startAccountService() {
  const { control, output, stop } = await startStandin("account_service.py", ACCOUNT_SERVICE_PORT);
  return {
    reset: () => control("POST", "reset"),
    // Replaces the reply of "login", "me" or "versions" until the next reset:
    // any of { status, body, json, delay_ms }; null for the usual reply again.
    setReply: (route, reply) => {
      const query = { route };
      for (const [key, value] of Object.entries(reply ?? {})) query[key] = key === "json" ? JSON.stringify(value) : String(value);
      return control("POST", "reply", query);
    },
    // The requests so far, oldest first: { route, method, token, body, origin, ... }.
    requests: async () => (await control("GET", "status")).requests,
    output,
    stop,
  };
}
