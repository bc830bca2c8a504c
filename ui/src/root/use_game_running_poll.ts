import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { invoke_command } from "../bridge";

export const GAME_RUNNING_POLL_MS = 1000;

// Asks the backend every second whether the game it started still runs; the
// first question comes one period after start. The ref holds the latest
// answer for timers, which must not read the value of an earlier draw. A
// rejected question keeps the last answer.
export function useGameRunningPoll(): [boolean, MutableRefObject<boolean>] {
  const [gameRunning, setGameRunning] = useState(false);
  const latest = useRef(false);
  useEffect(() => {
    const timer = setInterval(() => {
      invoke_command<boolean>("is_game_running").then(
        (running) => {
          latest.current = running === true;
          setGameRunning(running === true);
        },
        () => {},
      );
    }, GAME_RUNNING_POLL_MS);
    return () => clearInterval(timer);
  }, []);
  return [gameRunning, latest];
}
