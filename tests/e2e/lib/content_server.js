// The content-server stand-in (dev/content_server.py) on 127.0.0.1:8080, where
// the launcher fetches every manifest and bundle when QVL_LOCAL_SERVER is set,
// serving the demo edition that the build packed (1.0.0 and 1.1.0).
import { join } from "node:path";
import { startStandin } from "./standin.js";

export const LOCAL_SERVER_PORT = 8080;

export async function startContentServer() {
  const build = process.env.QVL_BUILD_DIR;
  if (!build) throw new Error("QVL_BUILD_DIR is not set: the content server serves the demo edition packed there");
  const { control, output, stop } = await startStandin("content_server.py", LOCAL_SERVER_PORT, ["--packs", join(build, "demo", "packs")]);
  return {
    // Back to 1.0.0 at full speed without faults.
    reset: async () => {
      await control("POST", "reset");
      return control("POST", "serve", { version: "1.0.0" });
    },
    serve: (version) => control("POST", "serve", { version }),
    // Any of { manifest, bundles, rate } (dev/README.md); they stay until changed.
    setFaults: (faults) => control("POST", "faults", faults),
    status: () => control("GET", "status"),
    output,
    stop,
  };
}
