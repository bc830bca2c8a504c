import { describe, expect, it } from "vitest";
import type { GameState } from "../types";
import { initial_panel_model, panel_step, panel_view_of, play_allowed, type PanelInput, type PanelView } from "./panel_model";

const REMOTE = "1.1.0";
const NOW = 1_700_000_000_000;
const REFUSAL = "Another patch is still running. Wait until it has stopped, then try again.";

const notInstalled: GameState = { type: "NotInstalled" };
const ready = (version = REMOTE): GameState => ({ type: "Ready", data: { version } });
const failed = (message: string): GameState => ({ type: "Error", data: { message, can_retry: true } });
const fetching: GameState = { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "FetchingManifest" } } } };
const validating: GameState = {
  type: "Patching",
  data: { phase: { phase: "Scanning", progress: { status: "ValidatingFiles", files_checked: 3, files_total: 12 } } },
};
const processing: GameState = {
  type: "Patching",
  data: {
    phase: {
      phase: "Processing",
      download: { bytesCurrent: 0, bytesTotal: 100, bytesSaved: 0, speed: 0 },
      assembly: { filesCurrent: 0, filesTotal: 2, bytesCurrent: 0, bytesTotal: 100 },
    },
  },
};
const cancellingPhase: GameState = { type: "Patching", data: { phase: { phase: "Cancelling" } } };

// Inputs as the panel meets them. `answer` and `resetAnswer` carry how many
// events the panel had taken in when it sent the query.
const event = (state: GameState): PanelInput => ({ kind: "state_changed", state, now: NOW });
const answer = (state: GameState, eventsAtQuery = 0): PanelInput => ({ kind: "state_answered", state, eventsAtQuery, now: NOW });
const resetAnswer = (state: GameState, eventsAtQuery = 0): PanelInput => ({ kind: "force_reset_answered", state, eventsAtQuery, now: NOW });
const startPatch: PanelInput = { kind: "patch_started", now: NOW };
const refused = (error: unknown): PanelInput => ({ kind: "patch_refused", error });
const repair: PanelInput[] = [{ kind: "repair_started" }, startPatch];
const cancel: PanelInput = { kind: "cancel_requested" };
const forceReset: PanelInput = { kind: "force_reset" };
const play: PanelInput = { kind: "play_requested" };
const outdated: PanelInput = { kind: "play_outdated" };
const started: PanelInput = { kind: "play_answered" };
const polled: PanelInput = { kind: "running_polled" };

// What the player sees, in one line: the left button (+Repair), the bar's
// first line in [ ], the error line in { }.
function shown(view: PanelView): string {
  return [
    view.left.label,
    view.repair ? "+Repair" : "",
    view.progress ? ` [${view.progress.message1}]` : "",
    view.errorLine ? ` {${view.errorLine.place}: ${view.errorLine.text}}` : "",
  ].join("");
}

function run(inputs: PanelInput[]) {
  let model = initial_panel_model(NOW);
  let updateChecks = 0;
  for (const input of inputs) {
    const step = panel_step(model, input);
    model = step.model;
    if (step.repairDone) updateChecks += 1;
  }
  return { shown: shown(panel_view_of(model, REMOTE)), updateChecks, playAllowed: play_allowed(model) };
}

describe("the game panel follows the game state", () => {
  it.each<[string, PanelInput[], string]>([
    ["before the first answer", [], "Install"],
    ["NotInstalled", [answer(notInstalled)], "Install"],
    ["Ready at the remote version", [answer(ready())], "Play+Repair"],
    ["Ready at an older version", [answer(ready("1.0.0"))], "Update"],
    ["an Error: Retry and the state's message, centred", [answer(failed("Failed to load manifest: HTTP 500"))], "Retry {low-centred: Error: Failed to load manifest: HTTP 500}"],
    ["an install under way", [startPatch, event(fetching), event(validating)], "Cancel [Validating: 3 / 12 files]"],
    ["an install that ends in Ready", [startPatch, event(fetching), event(processing), event(ready())], "Play+Repair"],
    ["a late Patching report after the end", [startPatch, event(processing), event(ready()), event(processing)], "Play+Repair"],
    ["a new patch follows Patching reports again", [startPatch, event(processing), event(ready()), ...repair, event(fetching)], "Cancel [Downloading manifest...]"],
    ["a patch that fails", [startPatch, event(fetching), event(failed("Download phase failed: x"))], "Retry {low-centred: Error: Download phase failed: x}"],
    ["the first answer shows a patch that already runs", [answer(processing)], "Cancel [Starting download...]"],
    // Subscribed before the query: an event taken in after it was sent is newer.
    ["an end that arrives between subscription and answer stays", [event(ready()), answer(processing, 0)], "Play+Repair"],
    ["an answer with no event since is taken", [event(processing), answer(ready(), 1)], "Play+Repair"],
  ])("%s: %s", (_, inputs, expected) => {
    expect(run(inputs).shown).toBe(expected);
  });
});

describe("cancel and force reset", () => {
  it.each<[string, PanelInput[], string]>([
    ["Cancel pressed", [answer(processing), cancel], "Cancelling... [Starting download...]"],
    ["the backend's Cancelling phase", [answer(processing), cancel, event(cancellingPhase)], "Cancelling... [Cancelling...]"],
    ["a cancellation that ends", [answer(processing), cancel, event(cancellingPhase), event(notInstalled)], "Install"],
    ["a refused cancel: its text, and Cancel again", [answer(processing), cancel, { kind: "cancel_refused", error: "bridge gone" }], "Cancel [Starting download...] {high: Error: bridge gone}"],
    ["a failed patch ends the cancelling; the next patch offers Cancel", [answer(processing), cancel, event(failed("x")), startPatch, event(fetching)], "Cancel [Downloading manifest...]"],
    ["force reset while the backend still patches", [answer(processing), cancel, forceReset, resetAnswer(processing)], "Install"],
    ["the stuck job's reports stay ignored", [answer(processing), cancel, forceReset, resetAnswer(processing), event(processing)], "Install"],
    ["force reset when the patch has ended", [answer(processing), cancel, forceReset, resetAnswer(ready())], "Play+Repair"],
    ["an end event that beats the reset's answer stays", [answer(processing), cancel, forceReset, event(ready()), resetAnswer(processing, 0)], "Play+Repair"],
    [
      "a second Install refused while the stuck job runs: the refusal stays, the job's reports stay ignored",
      [answer(processing), cancel, forceReset, resetAnswer(processing), startPatch, event(processing), refused(REFUSAL), event(processing)],
      `Install {low: Error: ${REFUSAL}}`,
    ],
    ["the stuck job ends: its resting state clears the refusal", [answer(processing), cancel, forceReset, resetAnswer(processing), startPatch, refused(REFUSAL), event(cancellingPhase), event(notInstalled)], "Install"],
  ])("%s", (_, inputs, expected) => {
    expect(run(inputs).shown).toBe(expected);
  });
});

describe("error lines", () => {
  it.each<[string, PanelInput[], string]>([
    ["a refused patch beside Install", [startPatch, refused("Invalid game slug: a/b")], "Install {low: Error: Invalid game slug: a/b}"],
    ["a refused patch beside Update", [answer(ready("1.0.0")), startPatch, refused("Invalid game slug: a/b")], "Update {low: Error: Invalid game slug: a/b}"],
    ["a refusal that is no text", [startPatch, refused(undefined)], "Install {low: Error: Operation failed. Please try again.}"],
    ["a refused start above Repair", [answer(ready()), play, { kind: "play_refused", error: "Game executable not found at /g/qvl.exe" }], "Play+Repair {high: Error: Game executable not found at /g/qvl.exe}"],
    ["pressing Play again clears it", [answer(ready()), play, { kind: "play_refused", error: "x" }, play], "Play+Repair"],
    ["Install clears it", [startPatch, refused("x"), startPatch], "Install"],
    ["a state that is no Error clears it", [startPatch, refused("x"), event(notInstalled)], "Install"],
    ["an Error state shows its own message, not the panel's", [startPatch, refused("x"), event(failed("y"))], "Retry {low-centred: Error: y}"],
    ["markup in a message stays text", [answer(failed("<b>bold</b>"))], "Retry {low-centred: Error: <b>bold</b>}"],
  ])("%s", (_, inputs, expected) => {
    expect(run(inputs).shown).toBe(expected);
  });
});

describe("the launcher update check after a repair", () => {
  it.each<[string, PanelInput[], number]>([
    ["a repair that ends in Ready asks once, late reports included", [answer(ready()), ...repair, event(validating), event(ready()), event(processing), event(ready())], 1],
    ["an install that ends in Ready does not ask", [startPatch, event(fetching), event(ready())], 0],
    ["a repair that fails does not ask", [answer(ready()), ...repair, event(fetching), event(failed("x"))], 0],
    ["a cancelled repair does not ask", [answer(ready()), ...repair, event(fetching), cancel, event(cancellingPhase), event(notInstalled)], 0],
    ["a refused repair does not ask at the next install's end", [answer(ready()), ...repair, refused("x"), startPatch, event(fetching), event(ready())], 0],
    ["a force-reset repair does not ask", [answer(ready()), ...repair, event(fetching), cancel, forceReset, resetAnswer(ready())], 0],
  ])("%s", (_, inputs, checks) => {
    expect(run(inputs).updateChecks).toBe(checks);
  });
});

// A press of Play is under way from the press until the start has been
// answered and the running poll after it has come back; meanwhile a press
// starts nothing (the screen switches to the running game only at that poll).
describe("a second press of Play", () => {
  const refusedStart: PanelInput = { kind: "play_refused", error: "Game executable not found at /g/qvl.exe" };
  it.each<[string, PanelInput[], boolean, string]>([
    ["no press yet", [answer(ready())], true, "Play+Repair"],
    ["while the edition list is refreshed", [answer(ready()), play], false, "Play+Repair"],
    ["while start_game is asked", [answer(ready()), play, play], false, "Play+Repair"],
    ["after the start, before the running poll", [answer(ready()), play, started], false, "Play+Repair"],
    ["a poll that comes back before the start's answer tells nothing", [answer(ready()), play, polled, started], false, "Play+Repair"],
    ["after the start and the poll (a game that already ended)", [answer(ready()), play, started, polled], true, "Play+Repair"],
    ["after a refused start, which shows its text", [answer(ready()), play, refusedStart], true, "Play+Repair {high: Error: Game executable not found at /g/qvl.exe}"],
    ["a second press does not clear the first one's refusal in flight", [answer(ready()), play, play, refusedStart], true, "Play+Repair {high: Error: Game executable not found at /g/qvl.exe}"],
    ["after a newer version stopped the start", [answer(ready()), play, outdated], true, "Play+Repair"],
  ])("%s", (_, inputs, allowed, expected) => {
    const { playAllowed, shown } = run(inputs);
    expect([playAllowed, shown]).toEqual([allowed, expected]);
  });
});
