import { useCallback, useEffect, useLayoutEffect, useRef, type MutableRefObject } from "react";
import { invoke_command } from "../bridge";
import { safe_error_text } from "../safe_error_text";

export const UPDATE_CHECK_INTERVAL_MS = 300000;

const check_for_updates = () => invoke_command("check_for_updates");

// Asks the backend to look for a launcher update: at once and every five
// minutes while the game is not running, once more when it stops, and
// whenever the returned request function is called. No check is made while
// the game runs (read from `gameRunningRef`, the latest poll answer), and
// requests made in the same moment merge into one while a check is in flight.
export function useLauncherUpdateCheck(
  gameRunning: boolean,
  gameRunningRef: MutableRefObject<boolean>,
  check: () => Promise<unknown> = check_for_updates,
): () => void {
  const updateCheckInFlight = useRef(false);
  const wasGameRunning = useRef(gameRunning);
  const checkRef = useRef(check);
  useLayoutEffect(() => {
    checkRef.current = check;
  });

  const request_launcher_update_check = useCallback(() => {
    if (gameRunningRef.current || updateCheckInFlight.current) return;
    updateCheckInFlight.current = true;
    checkRef
      .current()
      .catch((error: unknown) => console.debug("Launcher update check failed:", safe_error_text(error)))
      .finally(() => {
        updateCheckInFlight.current = false;
      });
  }, [gameRunningRef]);

  useEffect(() => {
    if (gameRunning) return;
    request_launcher_update_check();
    const timer = setInterval(request_launcher_update_check, UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [gameRunning, request_launcher_update_check]);

  useEffect(() => {
    if (wasGameRunning.current && !gameRunning) request_launcher_update_check();
    wasGameRunning.current = gameRunning;
  }, [gameRunning, request_launcher_update_check]);

  return request_launcher_update_check;
}
