import type { GameState } from "../types";

// The four kinds of the backend's one game state.
export function is_not_installed(state: GameState): boolean {
  return state.type === "NotInstalled";
}

export function is_ready(state: GameState): state is Extract<GameState, { type: "Ready" }> {
  return state.type === "Ready";
}

export function is_patching(state: GameState): state is Extract<GameState, { type: "Patching" }> {
  return state.type === "Patching";
}

export function is_error(state: GameState): state is Extract<GameState, { type: "Error" }> {
  return state.type === "Error";
}
