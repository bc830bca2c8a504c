import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { invoke_command } from "../bridge";
import { GameRunningScreen } from "../game_running/GameRunningScreen";
import { fetch_games_list, latest_version_of, LAUNCHER_UI_VERSION, validate_token, type AccountSession } from "../login/account";
import { LoginScreen } from "../login/LoginScreen";
import { MainScreen } from "../main/MainScreen";
import type { GameEntry, LauncherSettings, UpdateState } from "../types";
import { UpdateOverlay } from "../update/UpdateOverlay";
import { useShellEvent } from "../use_shell_event";
import { choose_screen } from "./screen_choice";
import { apply_surface_scale, UNSCALED_SURFACE } from "./surface";
import { useGameRunningPoll } from "./use_game_running_poll";
import { useLauncherUpdateCheck } from "./use_launcher_update_check";

// The page's one root: fits the surface into the window, loads the saved
// settings, holds the sign-in state, follows the running game and the
// launcher's self-update, and chooses the screen.
export function AppRoot() {
  const [surface, setSurface] = useState(UNSCALED_SURFACE);
  const [username, setUsername] = useState("");
  const [rememberMe, setRememberMe] = useState(false);
  const [token, setTokenState] = useState("");
  const [validatedToken, setValidatedToken] = useState("");
  const [machineId, setMachineId] = useState("");
  const [gamesList, setGamesList] = useState<GameEntry[]>([]);
  const [currentGame, setCurrentGameState] = useState("");
  const [updateState, setUpdateState] = useState<UpdateState | null>(null);
  const [startupSettled, setStartupSettled] = useState(false);

  // The token and the edition as replies must see them when they arrive,
  // written together with the state so that no draw lies in between.
  const tokenNow = useRef("");
  const currentGameNow = useRef("");
  const setToken = useCallback((value: string) => {
    tokenNow.current = value;
    setTokenState(value);
  }, []);
  const setCurrentGame = useCallback((value: string) => {
    currentGameNow.current = value;
    setCurrentGameState(value);
  }, []);
  const session = useMemo<AccountSession>(
    () => ({
      token_now: () => tokenNow.current,
      current_game_now: () => currentGameNow.current,
      setValidatedToken,
      setGamesList,
      setCurrentGame,
    }),
    [setCurrentGame],
  );

  useLayoutEffect(() => {
    const apply = () => setSurface((current) => apply_surface_scale(window.innerWidth, window.innerHeight, current));
    apply();
    window.addEventListener("resize", apply);
    return () => window.removeEventListener("resize", apply);
  }, []);

  // Start-up: the settings and the machine id are asked for independently;
  // either may fail without a word to the user.
  useEffect(() => {
    console.log("Load Database");
    invoke_command("load_database")
      .then(
        (settings) => {
          setUsername(settings.username);
          setRememberMe(settings.remember);
          if (settings.remember) setToken(settings.token);
          setCurrentGame(settings.current_game);
        },
        () => {},
      )
      .finally(() => setStartupSettled(true));
    invoke_command("get_machine_id").then(setMachineId, () => {});
  }, [setToken, setCurrentGame]);

  useShellEvent<UpdateState>("update_state", (payload) => {
    console.log("Update state:", payload);
    setUpdateState(payload);
  });

  const [gameRunning, gameRunningNow, nextGameRunningPoll] = useGameRunningPoll();
  const request_launcher_update_check = useLauncherUpdateCheck(gameRunning, gameRunningNow);

  // The sign-in chain: no token is checked before the machine id is known.
  useEffect(() => {
    if (machineId !== "") void validate_token(session);
  }, [token, machineId, session]);

  useEffect(() => {
    if (validatedToken !== "" && token !== "") void fetch_games_list(session);
  }, [validatedToken, token, session]);

  useEffect(() => {
    if (currentGame === "") return;
    invoke_command("save_variable", { variable: "current_game", value: currentGame }).catch(() => {});
  }, [currentGame]);

  const checkLatestVersion = useCallback((slug: string) => latest_version_of(session, slug), [session]);

  const screen = choose_screen({ updateState, gameRunning, validatedToken });
  return (
    <main className="app-viewport" data-startup={startupSettled ? "settled" : "pending"}>
      <div
        className="app-surface"
        data-screen={screen}
        style={{ left: surface.offset.x, top: surface.offset.y, transform: `scale(${surface.scale})` }}
      >
        {screen === "UpdateOverlay" && updateState && <UpdateOverlay updateState={updateState} />}
        {screen === "GameRunningScreen" && <GameRunningScreen />}
        {screen === "LoginScreen" && (
          <LoginScreen
            username={username}
            setUsername={setUsername}
            rememberMe={rememberMe}
            setRememberMe={setRememberMe}
            version={LAUNCHER_UI_VERSION}
            setToken={setToken}
          />
        )}
        {screen === "MainScreen" && (
          <MainScreen
            token={token}
            setToken={setToken}
            setRememberMe={setRememberMe}
            currentGame={currentGame}
            setCurrentGame={setCurrentGame}
            gamesList={gamesList}
            checkLatestVersion={checkLatestVersion}
            onRepairCompleteCheck={request_launcher_update_check}
            nextGameRunningPoll={nextGameRunningPoll}
          />
        )}
      </div>
    </main>
  );
}
