import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { invoke_command } from "../bridge";

export const GAME_RUNNING_POLL_MS = 1000;

// Asks the backend every second whether the game it started still runs; the
// first question comes one period after start. The ref holds the latest
// answer for timers, which must not read the value of an earlier draw. A
// rejected question keeps the last answer. `next_poll` settles when the next
// question has come back, answered or rejected: after a start, the game
// panel waits for it before Play starts anything again.
export function useGameRunningPoll(): [boolean, MutableRefObject<boolean>, () => Promise<void>] {
  const [gameRunning, setGameRunning] = useState(false);
  const latest = useRef(false);
  const waiting = useRef<Array<() => void>>([]);
  useEffect(() => {
    const came_back = () => {
      const waiters = waiting.current;
      waiting.current = [];
      for (const wake of waiters) wake();
    };
    const timer = setInterval(() => {
      invoke_command("is_game_running")
        .then(
          (running) => {
            latest.current = running === true;
            setGameRunning(running === true);
          },
          () => {},
        )
        .finally(came_back);
    }, GAME_RUNNING_POLL_MS);
    return () => clearInterval(timer);
  }, []);
  const next_poll = useCallback(() => new Promise<void>((wake) => waiting.current.push(wake)), []);
  return [gameRunning, latest, next_poll];
}
