// @vitest-environment happy-dom
// The panel's wiring to the shell where the order of answers matters: the
// subscription before the query, the dropped stale answer, the edition
// change. The panel's rules themselves are tested in panel_model.test.ts.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scripted_shell } from "../test_support/scripted_shell";
import type { GameEntry, GameState } from "../types";
import { GamePanel } from "./GamePanel";

const entry = (slug: string, version: string): GameEntry => ({
  slug,
  name: slug,
  version,
  chunks_url: `https://cdn.test/${slug}/chunks`,
  manifest_url: `https://cdn.test/${slug}/manifest`,
});
const ready = (version: string): GameState => ({ type: "Ready", data: { version } });
const patching: GameState = { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "FetchingManifest" } } } };

function panel(game: GameEntry, nextGameRunningPoll = () => new Promise<void>(() => {})) {
  return (
    <GamePanel
      token="t0k3n"
      game={game}
      remoteVersion={game.version}
      checkLatestVersion={async () => null}
      onRepairCompleteCheck={() => {}}
      nextGameRunningPoll={nextGameRunningPoll}
    />
  );
}

const leftButton = () => screen.getAllByRole("button")[0];

describe("GamePanel and the shell", () => {
  let shell: ReturnType<typeof scripted_shell>;
  beforeEach(() => {
    shell = scripted_shell();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("asks for the state only once subscribed; an event that comes before the answer wins", async () => {
    render(panel(entry("qvl", "1.1.0")));
    expect(shell.commands()).toEqual(["plugin:event|listen"]);
    expect(leftButton().textContent).toBe("Install");

    await shell.answer("plugin:event|listen");
    expect(shell.calls[1]).toMatchObject({ command: "get_game_state", args: { slug: "qvl", checkVersion: "1.1.0" } });
    await shell.emit(ready("1.1.0"));
    await shell.answer("get_game_state", patching);
    expect(leftButton().textContent).toBe("Play");
  });

  it("a new edition drops the old subscription before the new one, and the old answer with it", async () => {
    const view = render(panel(entry("qvl", "1.1.0")));
    await shell.answer("plugin:event|listen");
    view.rerender(panel(entry("qvl_fnf", "2.0.0")));
    expect(shell.commands().slice(2)).toEqual(["unregister", "plugin:event|unlisten", "plugin:event|listen"]);

    await shell.answer("get_game_state", { type: "Error", data: { message: "old news", can_retry: true } });
    expect(leftButton().textContent).toBe("Install");
    await shell.answer("plugin:event|listen");
    const query = shell.calls.filter((call) => call.command === "get_game_state")[1];
    expect(query.args).toEqual({ slug: "qvl_fnf", checkVersion: "2.0.0" });
    await shell.answer("get_game_state", ready("2.0.0"));
    expect(leftButton().textContent).toBe("Play");
  });

  it("Install sends the edition to patch; its refusal is shown as text beside Install", async () => {
    render(panel(entry("qvl", "1.1.0")));
    await shell.answer("plugin:event|listen");
    await shell.answer("get_game_state", { type: "NotInstalled" });
    fireEvent.click(leftButton());
    const patch = shell.calls.find((call) => call.command === "patch");
    expect(JSON.stringify(patch?.args)).toBe(
      JSON.stringify({ slug: "qvl", version: "1.1.0", chunksUrl: "https://cdn.test/qvl/chunks", manifestUrl: "https://cdn.test/qvl/manifest", validate: true }),
    );
    await shell.refuse("patch", "Invalid game slug: <i>q/v</i>");
    const line = screen.getByText("Error: Invalid game slug: <i>q/v</i>");
    expect(line.querySelector("i")).toBeNull();
    expect(leftButton().textContent).toBe("Install");
  });

  it("a press of Play a second after the first starts nothing until the start is answered and the running poll is back", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const pollsAwaited: Array<() => void> = [];
    const nextPoll = () => new Promise<void>((wake) => pollsAwaited.push(wake));
    render(panel(entry("qvl", "1.1.0"), nextPoll));
    await shell.answer("plugin:event|listen");
    await shell.answer("get_game_state", ready("1.1.0"));
    const press = async () => {
      vi.setSystemTime(Date.now() + 1100); // past the button's own click guard
      await act(async () => fireEvent.click(leftButton()));
    };
    const starts = () => shell.commands().filter((command) => command === "start_game").length;

    await press();
    expect(starts()).toBe(1);
    await press();
    await shell.answer("start_game");
    await press();
    expect([starts(), pollsAwaited.length]).toEqual([1, 1]);

    await act(async () => pollsAwaited[0]());
    await press();
    expect(starts()).toBe(2);
  });
});
