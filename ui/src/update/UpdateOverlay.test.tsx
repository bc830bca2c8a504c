// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateState } from "../types";
import { UpdateOverlay } from "./UpdateOverlay";

const START = 1_765_000_000_000;
const downloading = (downloaded: number, total: number | null): UpdateState => ({
  status: "Downloading",
  progress: { downloaded, total },
});

let calls: Array<{ command: string; args: Record<string, unknown> }>;
beforeEach(() => {
  calls = [];
  window.__shell = {
    invoke(command, args) {
      calls.push({ command, args });
      return Promise.reject("Command plugin:process|exit not allowed by ACL");
    },
    transformCallback: () => 0,
    unregisterListener: () => {},
  };
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(START);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;

// The overlay as AppRoot drives it: each state arrives at its time (ms after
// the overlay appeared).
function drive(states: Array<[number, UpdateState]>) {
  const [[, first], ...rest] = states;
  const overlay = render(<UpdateOverlay updateState={first} />);
  for (const [at, state] of rest) {
    vi.setSystemTime(START + at);
    act(() => overlay.rerender(<UpdateOverlay updateState={state} />));
  }
}

describe("UpdateOverlay", () => {
  it("Available: the version in the status line, an empty bar with no text, Quit and the footer", () => {
    drive([[0, { status: "Available", version: "0.23.0" }]]);
    expect(text(".update-title")).toBe("Updating Launcher");
    expect(text(".update-status")).toBe("Update 0.23.0 available");
    expect(document.querySelector(".progress-text")).toBeNull();
    expect(screen.getByRole("button", { name: "Quit" })).toBeTruthy();
    expect(text(".update-footer")).toBe("The launcher must be updated before you can continue.");
  });

  it("Downloading: a state 50 ms after a measurement keeps the rate while bytes, bar and estimate follow it", () => {
    drive([
      [0, { status: "Available", version: "0.23.0" }],
      [1000, downloading(524288, 10485760)],
      [1050, downloading(1572864, 10485760)],
    ]);
    expect(text(".update-status")).toBe("Downloading update...");
    const lines = Array.from(document.querySelectorAll(".progress-text > div"), (line) => line.textContent);
    expect(lines).toEqual(["1.5 MB / 10.0 MB (512.0 KB/s)", "  (17 seconds remaining)"]);
    expect((document.querySelector(".progress-fill") as HTMLElement).style.width).toBe("90px");
  });

  it("Ready: Installing update... with the bar full and no byte text", () => {
    drive([
      [0, downloading(1000, 2000)],
      [500, downloading(2000, 2000)],
      [600, { status: "Ready" }],
    ]);
    expect(text(".update-status")).toBe("Installing update...");
    expect((document.querySelector(".progress-fill") as HTMLElement).style.width).toBe("600px");
    expect(text(".progress-text > div")).toBe("");
  });

  it("an error message with markup is shown as text", () => {
    drive([[0, { status: "Error", message: "Failed to download update: <img src=x onerror=alert(1)>" }]]);
    expect(text(".update-status")).toBe("Error: Failed to download update: <img src=x onerror=alert(1)>");
    expect(document.querySelector(".update-overlay img")).toBeNull();
  });

  it("Quit asks the process plugin to exit with code 0, sent explicitly; a refusal shows nothing", async () => {
    drive([[0, { status: "Error", message: "no" }]]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Quit" })));
    expect(calls).toEqual([{ command: "plugin:process|exit", args: { code: 0 } }]);
    expect(text(".update-status")).toBe("Error: no");
  });
});
