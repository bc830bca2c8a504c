import { useEffect, useState } from "react";
import { invoke_command } from "./bridge";

type LauncherSettings = {
  remember: boolean;
  username: string;
  token: string;
  current_game: string;
};

type StartupView =
  | { stage: "loading" }
  | { stage: "ready"; settings: LauncherSettings; machineId: string }
  | { stage: "failed"; message: string };

// The first screen: shows that the page runs and that the backend answers.
export function AppRoot() {
  const [view, setView] = useState<StartupView>({ stage: "loading" });

  useEffect(() => {
    let active = true;
    Promise.all([
      invoke_command<LauncherSettings>("load_database"),
      invoke_command<string>("get_machine_id"),
    ])
      .then(([settings, machineId]) => active && setView({ stage: "ready", settings, machineId }))
      .catch((error: unknown) => {
        const message = error instanceof Error ? error.message : String(error);
        console.error("Start-up commands failed:", message);
        if (active) setView({ stage: "failed", message });
      });
    return () => {
      active = false;
    };
  }, []);

  return (
    <main className="app-viewport">
      <div className="app-surface">
        <img src="/QuorvaleMark.png" width={96} height={96} alt="" />
        <h1>Quorvale Launcher</h1>
        {view.stage === "loading" && <p className="info">Starting…</p>}
        {view.stage === "ready" && (
          <p className="info" data-stage="ready">
            Ready{view.settings.username ? `, ${view.settings.username}` : ""}. Machine{" "}
            <code>{view.machineId.slice(0, 8)}</code>
          </p>
        )}
        {view.stage === "failed" && (
          <p className="info" data-stage="failed">
            The launcher could not start: {view.message}
          </p>
        )}
      </div>
    </main>
  );
}
