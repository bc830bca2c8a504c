// What the game panel knows and shows, as plain steps: every backend report,
// command answer and button press is one input, and the panel is a function of
// the inputs so far. The component only wires inputs to commands and draws.
import type { GameState } from "../types";
import { error_text_of } from "./error_text";
import { is_error, is_not_installed, is_patching, is_ready } from "./game_state";
import { progress_view_of, type ProgressView } from "./progress_view";
import { estimate_after, fresh_speed_sample, type SpeedSample } from "./time_estimate";

export type PanelModel = SpeedSample & {
  gameState: GameState;
  cancelling: boolean;
  errorText: string;
  // A patch has ended; Patching reports that come later are ignored.
  patchFinished: boolean;
  // A repair is running; ending in Ready asks for a launcher update check.
  repairPending: boolean;
  // "game_state_changed" events taken in. A get_game_state answer is older
  // news than any event taken in after the query was sent, and is dropped.
  eventsTaken: number;
  // What a refused patch puts back: no patch began, so the reports of a job
  // the panel no longer followed stay ignored.
  beforePatch: { patchFinished: boolean; gameState: GameState } | null;
  // How far a Play press has come. Until the start has been answered and the
  // running poll after it has come back, the screen still shows Play while
  // the game may already run, and a second press would start it again.
  play: PlayProgress;
};

// "idle": Play starts the game; "starting": a press waits for the edition list
// or for start_game's answer; "started": start_game answered, the running
// poll that tells whether the game runs has not come back yet.
export type PlayProgress = "idle" | "starting" | "started";

export type PanelInput =
  | { kind: "state_changed"; state: GameState; now: number }
  | { kind: "state_answered"; state: GameState; eventsAtQuery: number; now: number }
  | { kind: "patch_started"; now: number }
  | { kind: "patch_refused"; error: unknown }
  | { kind: "repair_started" }
  | { kind: "cancel_requested" }
  | { kind: "cancel_refused"; error: unknown }
  | { kind: "force_reset" }
  | { kind: "force_reset_answered"; state: GameState; eventsAtQuery: number; now: number }
  | { kind: "play_requested" }
  | { kind: "play_outdated" }
  | { kind: "play_answered" }
  | { kind: "play_refused"; error: unknown }
  | { kind: "running_polled" };

// `repairDone`: a repair has just ended in Ready, once the state is stored.
export type PanelStep = { model: PanelModel; repairDone: boolean };

export const NOT_INSTALLED: GameState = { type: "NotInstalled" };

export function initial_panel_model(now: number): PanelModel {
  return {
    ...fresh_speed_sample(now),
    gameState: NOT_INSTALLED,
    cancelling: false,
    errorText: "",
    patchFinished: false,
    repairPending: false,
    eventsTaken: 0,
    beforePatch: null,
    play: "idle",
  };
}

// A press of Play starts the game only when no earlier press is still under way.
export function play_allowed(model: PanelModel): boolean {
  return model.play === "idle";
}

export function panel_step(model: PanelModel, input: PanelInput): PanelStep {
  switch (input.kind) {
    case "state_changed": {
      if (ignored(model, input.state)) return step_to(model);
      const step = store_state(model, input.state, input.now);
      return { ...step, model: { ...step.model, eventsTaken: model.eventsTaken + 1 } };
    }
    case "state_answered":
      if (input.eventsAtQuery !== model.eventsTaken || ignored(model, input.state)) return step_to(model);
      return store_state(model, input.state, input.now);
    case "patch_started":
      return step_to({
        ...model,
        ...fresh_speed_sample(input.now),
        errorText: "",
        patchFinished: false,
        beforePatch: { patchFinished: model.patchFinished, gameState: model.gameState },
      });
    case "patch_refused":
      return step_to({ ...put_back_before_patch(model), errorText: error_text_of(input.error), repairPending: false });
    case "repair_started":
      return step_to({ ...model, repairPending: true });
    case "cancel_requested":
      return step_to({ ...model, cancelling: true });
    case "cancel_refused":
      return step_to({ ...model, cancelling: false, errorText: error_text_of(input.error) });
    case "force_reset":
      return step_to({ ...model, patchFinished: true, cancelling: false, repairPending: false });
    case "force_reset_answered":
      // A job that still reports Patching is no longer followed.
      if (input.eventsAtQuery !== model.eventsTaken) return step_to(model);
      return store_state(model, is_patching(input.state) ? NOT_INSTALLED : input.state, input.now);
    case "play_requested":
      if (!play_allowed(model)) return step_to(model);
      return step_to({ ...model, errorText: "", play: "starting" });
    case "play_outdated":
      return step_to({ ...model, play: "idle" });
    case "play_answered":
      return step_to({ ...model, play: "started" });
    case "play_refused":
      return step_to({ ...model, errorText: error_text_of(input.error), play: "idle" });
    case "running_polled":
      // A poll that comes back while the start is still asked for tells nothing of this start.
      return step_to(model.play === "started" ? { ...model, play: "idle" } : model);
  }
}

// A step that asks for no update check.
const step_to = (model: PanelModel): PanelStep => ({ model, repairDone: false });

function ignored(model: PanelModel, state: GameState): boolean {
  return model.patchFinished && is_patching(state);
}

// Patching to anything else is the end of a patch.
function store_state(model: PanelModel, state: GameState, now: number): PanelStep {
  let next: PanelModel = { ...model, gameState: state };
  let repairDone = false;
  if (is_patching(model.gameState) && !is_patching(state)) {
    repairDone = model.repairPending && is_ready(state);
    next = { ...next, patchFinished: true, repairPending: false };
  }
  if (!is_error(state)) next.errorText = "";
  if (!is_patching(state)) next.cancelling = false;
  if (is_patching(state) && state.data.phase.phase === "Processing") {
    next = { ...next, ...estimate_after(next, state.data.phase.download, state.data.phase.assembly, now) };
  }
  return { model: next, repairDone };
}

function put_back_before_patch(model: PanelModel): PanelModel {
  const before = model.beforePatch;
  if (before === null) return model;
  const slippedIn = before.patchFinished && is_patching(model.gameState);
  return {
    ...model,
    patchFinished: before.patchFinished,
    gameState: slippedIn ? before.gameState : model.gameState,
    beforePatch: null,
  };
}

// ---- what is drawn ----

export type LeftAction = "start_patch" | "cancel_or_force_reset" | "play_game";

// "low": right 30, bottom 50, right-aligned (beside Install and Update);
// "low-centred": the same place, centred (the Error state's message);
// "high": above the bottom row, left of the news frame (beside Play and
// Repair, and above the progress bar while patching). game_panel.css places them.
export type ErrorPlace = "low" | "low-centred" | "high";

export type PanelView = {
  left: { label: string; action: LeftAction };
  repair: boolean;
  progress: (ProgressView & { estimatedSecondsRemaining: number }) | null;
  errorLine: { text: string; place: ErrorPlace } | null;
};

export function needs_update(state: GameState, remoteVersion: string): boolean {
  return is_ready(state) && state.data.version !== remoteVersion;
}

export function panel_view_of(model: PanelModel, remoteVersion: string): PanelView {
  const state = model.gameState;
  const errorLine = (place: ErrorPlace) => (model.errorText === "" ? null : { text: `Error: ${model.errorText}`, place });
  if (is_not_installed(state)) {
    return { left: { label: "Install", action: "start_patch" }, repair: false, progress: null, errorLine: errorLine("low") };
  }
  if (needs_update(state, remoteVersion)) {
    return { left: { label: "Update", action: "start_patch" }, repair: false, progress: null, errorLine: errorLine("low") };
  }
  if (is_patching(state)) {
    return {
      left: { label: model.cancelling ? "Cancelling..." : "Cancel", action: "cancel_or_force_reset" },
      repair: false,
      progress: { ...progress_view_of(state), estimatedSecondsRemaining: model.estimatedSecondsRemaining },
      errorLine: errorLine("high"),
    };
  }
  if (is_error(state)) {
    return {
      left: { label: "Retry", action: "start_patch" },
      repair: false,
      progress: null,
      errorLine: { text: `Error: ${state.data.message}`, place: "low-centred" },
    };
  }
  return { left: { label: "Play", action: "play_game" }, repair: true, progress: null, errorLine: errorLine("high") };
}
