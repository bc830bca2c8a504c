// One of the local stand-ins (dev/*.py) as a process for the tests of one
// file: started on its fixed port, driven through its control requests,
// stopped with SIGTERM.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const devDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "dev");

const START_TIMEOUT_MS = 60000;

// A file of dev/.
export const standinFile = (name) => join(devDir, name);

export async function startStandin(scriptName, port, args = []) {
  const child = spawn("python3", [standinFile(scriptName), "--port", String(port), "--quiet", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  // A loaded machine (the whole suite starting at once) can take many seconds
  // to start Python; the wait ends as soon as the stand-in listens. One that
  // does not start in time is ended, so that it cannot keep the test process
  // alive after the failure.
  try {
    await new Promise((ready, fail) => {
      const timer = setTimeout(() => fail(new Error(`the ${scriptName} stand-in did not start:\n${output}`)), START_TIMEOUT_MS);
      child.on("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`the ${scriptName} stand-in ended with ${code}:\n${output}`));
      });
      child.stdout.on("data", () => {
        if (output.includes("listening on http://")) {
          clearTimeout(timer);
          ready();
        }
      });
    });
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
  return {
    // A control request; answers the stand-in's JSON status.
    control: async (method, name, query = {}) => {
      const search = new URLSearchParams(query).toString();
      const response = await fetch(`http://127.0.0.1:${port}/control/${name}?${search}`, { method });
      if (!response.ok) throw new Error(`stand-in control ${name}: HTTP ${response.status} ${await response.text()}`);
      return response.json();
    },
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
