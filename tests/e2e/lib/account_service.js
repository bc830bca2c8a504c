// The account-service stand-in (dev/account_service.py) on the port the page
// was built to call, for the specs of one file: started before them, reset
// before each, stopped after them. Replies can be changed while it runs.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const script = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "dev", "account_service.py");

// The development build's account service (ui/build_settings.ts).
export const ACCOUNT_SERVICE_PORT = 8090;

// The stand-in's demo accounts (dev/account_service.json).
export const DEMO = { email: "demo@quorvale.test", password: "quorvale-demo", token: "demo-7f3a9c2e51b84d06" };
export const SUSPENDED = { email: "suspended@quorvale.test", password: "quorvale-demo" };

export async function startAccountService() {
  const child = spawn("python3", [script, "--port", String(ACCOUNT_SERVICE_PORT), "--quiet"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  await new Promise((ready, fail) => {
    const timer = setTimeout(() => fail(new Error(`the account service stand-in did not start:\n${output}`)), 10000);
    child.on("exit", (code) => fail(new Error(`the account service stand-in ended with ${code}:\n${output}`)));
    child.stdout.on("data", () => {
      if (output.includes("listening on http://")) {
        clearTimeout(timer);
        ready();
      }
    });
  });
  const control = async (method, name, query = {}) => {
    const search = new URLSearchParams(query).toString();
    const response = await fetch(`http://127.0.0.1:${ACCOUNT_SERVICE_PORT}/control/${name}?${search}`, { method });
    if (!response.ok) throw new Error(`stand-in control ${name}: HTTP ${response.status} ${await response.text()}`);
    return response.json();
  };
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
    output: () => output,
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.removeAllListeners("exit");
        child.on("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}
