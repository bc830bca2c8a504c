import { describe, expect, it } from "vitest";
import type { UpdateState } from "../types";
import { choose_screen, type Screen } from "./screen_choice";

const update = (status: UpdateState["status"]) => ({ status }) as UpdateState;

describe("choose_screen", () => {
  it.each<[string, UpdateState | null, boolean, string, Screen]>([
    ["signed out", null, false, "", "LoginScreen"],
    ["signed in", null, false, "tok", "MainScreen"],
    ["the game runs, signed in", null, true, "tok", "GameRunningScreen"],
    ["the game runs, signed out", null, true, "", "GameRunningScreen"],
    ["an update is checked", update("Checking"), false, "tok", "MainScreen"],
    ["no update", update("NoUpdate"), false, "", "LoginScreen"],
    ["an update is available", update("Available"), false, "tok", "UpdateOverlay"],
    ["an update downloads while the game runs", update("Downloading"), true, "tok", "UpdateOverlay"],
    ["an update is ready", update("Ready"), false, "", "UpdateOverlay"],
    ["the update failed", update("Error"), true, "", "UpdateOverlay"],
  ])("%s: %s", (_, updateState, gameRunning, validatedToken, screen) => {
    expect(choose_screen({ updateState, gameRunning, validatedToken })).toBe(screen);
  });
});
