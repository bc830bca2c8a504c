// @vitest-environment happy-dom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UPDATE_CHECK_INTERVAL_MS, useLauncherUpdateCheck } from "./use_launcher_update_check";

// The hook as AppRoot drives it: the poll writes the latest answer into the
// ref at once and redraws with it a moment later.
function drive(initiallyRunning = false, check = vi.fn(() => Promise.resolve(null))) {
  const gameRunningRef = { current: initiallyRunning };
  const hook = renderHook(({ running }) => useLauncherUpdateCheck(running, gameRunningRef, check), {
    initialProps: { running: initiallyRunning },
  });
  const setRunning = async (running: boolean) => {
    gameRunningRef.current = running;
    await act(async () => hook.rerender({ running }));
  };
  return { check, hook, gameRunningRef, setRunning };
}

const settle = () => act(async () => {});

describe("the launcher update check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("checks at once and every 300000 ms while the game is not running", async () => {
    const { check } = drive();
    expect(check).toHaveBeenCalledTimes(1);
    await settle();
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1));
    expect(check).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("makes no check while the game runs and exactly one when it stops, then restarts the period", async () => {
    const { check, setRunning } = drive();
    await settle();
    await setRunning(true);
    await act(async () => vi.advanceTimersByTime(3 * UPDATE_CHECK_INTERVAL_MS));
    expect(check).toHaveBeenCalledTimes(1);

    await setRunning(false);
    await settle();
    expect(check).toHaveBeenCalledTimes(2);
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1));
    expect(check).toHaveBeenCalledTimes(2);
    await act(async () => vi.advanceTimersByTime(1));
    expect(check).toHaveBeenCalledTimes(3);
  });

  it("a request reads the latest poll answer, not the value of the last draw", async () => {
    const { check, hook, gameRunningRef } = drive();
    await settle();
    gameRunningRef.current = true; // the poll has answered; the redraw has not come yet
    await act(async () => hook.result.current());
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));
    expect(check).toHaveBeenCalledTimes(1);
  });

  it("requests made while a check is in flight are merged; a failed check is logged and frees the next", async () => {
    let fail: (error: unknown) => void = () => {};
    const check = vi.fn(() => new Promise<null>((_, reject) => (fail = reject)));
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const { hook } = drive(false, check);
    act(() => hook.result.current());
    act(() => hook.result.current());
    expect(check).toHaveBeenCalledTimes(1);

    await act(async () => fail("no runtime"));
    expect(debug).toHaveBeenCalledWith("Launcher update check failed:", "no runtime");
    act(() => hook.result.current());
    expect(check).toHaveBeenCalledTimes(2);
  });
});
