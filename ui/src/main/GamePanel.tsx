import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { invoke_command } from "../bridge";
import { BigButton } from "../controls/BigButton";
import { ProgressBar } from "../controls/ProgressBar";
import type { GameEntry, GameState } from "../types";
import { useShellEvent } from "../use_shell_event";
import {
  initial_panel_model,
  panel_step,
  panel_view_of,
  play_allowed,
  type LeftAction,
  type PanelInput,
  type PanelModel,
} from "./panel_model";
import "./game_panel.css";

type Props = {
  token: string;
  game: GameEntry;
  remoteVersion: string;
  checkLatestVersion(slug: string): Promise<string | null>;
  onRepairCompleteCheck(): void;
  nextGameRunningPoll(): Promise<void>;
};

// The model lives in a ref, so that handlers read what the last input left
// (not what the last draw showed), and in state, so that each input redraws.
function usePanelModel(onRepairDone: () => void) {
  const modelRef = useRef<PanelModel | null>(null);
  if (modelRef.current === null) modelRef.current = initial_panel_model(Date.now());
  const [model, setModel] = useState(modelRef.current);
  const repairDoneRef = useRef(onRepairDone);
  useLayoutEffect(() => {
    repairDoneRef.current = onRepairDone;
  });
  const dispatch = useCallback((input: PanelInput) => {
    const step = panel_step(modelRef.current as PanelModel, input);
    modelRef.current = step.model;
    setModel(step.model);
    if (step.repairDone) repairDoneRef.current();
  }, []);
  return { model, modelRef: modelRef as { current: PanelModel }, dispatch };
}

// Installs, updates, repairs, starts and cancels one edition, following the
// backend's one game state.
export function GamePanel({ token, game, remoteVersion, checkLatestVersion, onRepairCompleteCheck, nextGameRunningPoll }: Props) {
  const { model, modelRef, dispatch } = usePanelModel(onRepairCompleteCheck);
  const slug = game.slug;

  // Subscribed first, asked second: a state that changes between the two
  // reaches the panel as an event, and the older answer is then dropped.
  const ask_game_state = (current: () => boolean) => {
    const eventsAtQuery = modelRef.current.eventsTaken;
    invoke_command("get_game_state", { slug, checkVersion: remoteVersion }).then(
      (state) => {
        if (current()) dispatch({ kind: "state_answered", state, eventsAtQuery, now: Date.now() });
      },
      (error: unknown) => console.error("Failed to get game state:", error),
    );
  };
  useShellEvent<GameState>("game_state_changed", (state) => dispatch({ kind: "state_changed", state, now: Date.now() }), {
    resubscribeKey: JSON.stringify([slug, remoteVersion]),
    onListening: ask_game_state,
    onFailure: (error, current) => {
      console.error("Failed to follow the game state:", error);
      ask_game_state(current);
    },
  });

  const start_patch = async (validate: boolean): Promise<boolean> => {
    dispatch({ kind: "patch_started", now: Date.now() });
    try {
      await invoke_command("patch", {
        slug,
        version: remoteVersion,
        chunksUrl: game.chunks_url,
        manifestUrl: game.manifest_url,
        validate,
      });
      return true;
    } catch (error) {
      dispatch({ kind: "patch_refused", error });
      console.error("Failed to start patch:", error);
      return false;
    }
  };

  // A refused start clears the pending repair with the refusal.
  const repair_game = () => {
    dispatch({ kind: "repair_started" });
    void start_patch(true);
  };

  // A newer version on the account service stops the start without a word:
  // the refreshed list brings the new remote version, and with it Update.
  // Presses that come while one is under way start nothing.
  const play_game = async () => {
    if (!play_allowed(modelRef.current)) return;
    dispatch({ kind: "play_requested" });
    let latest: string | null = null;
    try {
      latest = await checkLatestVersion(slug);
    } catch {
      latest = null;
    }
    if (latest !== null && latest !== "" && latest !== remoteVersion) {
      dispatch({ kind: "play_outdated" });
      return;
    }
    try {
      await invoke_command("start_game", { slug, token });
    } catch (error) {
      dispatch({ kind: "play_refused", error });
      console.error("Failed to start game:", error);
      return;
    }
    dispatch({ kind: "play_answered" });
    await nextGameRunningPoll();
    dispatch({ kind: "running_polled" });
  };

  // The second press (the click guard makes it at least 1000 ms later) gives
  // up on a cancellation that does not end.
  const cancel_or_force_reset = () => {
    if (!modelRef.current.cancelling) {
      dispatch({ kind: "cancel_requested" });
      invoke_command("cancel_patch").catch((error: unknown) => {
        dispatch({ kind: "cancel_refused", error });
        console.error("Failed to cancel patch:", error);
      });
      return;
    }
    console.log("Force resetting UI state");
    dispatch({ kind: "force_reset" });
    const eventsAtQuery = modelRef.current.eventsTaken;
    invoke_command("get_game_state", { slug, checkVersion: remoteVersion }).then(
      (state) => dispatch({ kind: "force_reset_answered", state, eventsAtQuery, now: Date.now() }),
      (error: unknown) => console.error("Failed to get game state:", error),
    );
  };

  const actions: Record<LeftAction, () => void> = {
    start_patch: () => void start_patch(true),
    cancel_or_force_reset,
    play_game: () => void play_game(),
  };
  const view = panel_view_of(model, remoteVersion);
  // The left button stays one instance in every state, so that its click
  // guard carries over a change of label: a double click on Install does not
  // cancel the patch it started.
  return (
    <div className="game-panel">
      <BigButton text={view.left.label} sx={{ position: "absolute", left: 30, bottom: 25 }} onClick={actions[view.left.action]} />
      {view.repair && <BigButton text="Repair" sx={{ position: "absolute", right: 30, bottom: 25 }} onClick={repair_game} />}
      {view.progress && (
        <ProgressBar
          sx={{ position: "absolute", right: 30, bottom: 40 }}
          percent={view.progress.progress}
          message1={view.progress.message1}
          message2={view.progress.message2}
          estimatedSecondsRemaining={view.progress.estimatedSecondsRemaining}
        />
      )}
      {view.errorLine && (
        <div className={`game-panel-error ${view.errorLine.place}`} title={view.errorLine.text}>
          {view.errorLine.text}
        </div>
      )}
    </div>
  );
}
