import type { UpdateState } from "../types";

export type Screen = "UpdateOverlay" | "GameRunningScreen" | "LoginScreen" | "MainScreen";

type ScreenInputs = {
  updateState: UpdateState | null;
  gameRunning: boolean;
  validatedToken: string;
};

// The first rule that matches wins: a launcher update covers everything, the
// running game covers the rest, and only an accepted token leaves the login.
export function choose_screen({ updateState, gameRunning, validatedToken }: ScreenInputs): Screen {
  if (updateState && updateState.status !== "NoUpdate" && updateState.status !== "Checking") return "UpdateOverlay";
  if (gameRunning) return "GameRunningScreen";
  if (validatedToken === "") return "LoginScreen";
  return "MainScreen";
}
