// @vitest-environment happy-dom
// The shell's invoke bridge exists only inside the launcher's window, where
// the listen answers too fast to leave the page first; here a scripted bridge
// holds the answer back so that the order of events can be chosen.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useShellEvent } from "./use_shell_event";

function scripted_shell() {
  const calls: string[] = [];
  const callbacks = new Map<number, (value: unknown) => void>();
  const pendingListens: Array<() => void> = [];
  let nextId = 1;
  window.__shell = {
    invoke(command: string, args: Record<string, unknown>) {
      calls.push(`${command} ${JSON.stringify(args)}`);
      if (command === "plugin:event|listen") return new Promise((resolve) => pendingListens.push(() => resolve(7)));
      return Promise.resolve(null);
    },
    transformCallback(callback: (value: unknown) => void) {
      callbacks.set(nextId, callback);
      return nextId++;
    },
    unregisterListener(event: string, eventId: number) {
      calls.push(`unregister ${event} ${eventId}`);
    },
  };
  return {
    calls,
    answerListen: () => act(async () => pendingListens.shift()?.()),
    deliver: (payload: unknown, callbackId = 1) => act(() => callbacks.get(callbackId)?.({ event: "update_state", id: 7, payload })),
  };
}

describe("useShellEvent", () => {
  let shell: ReturnType<typeof scripted_shell>;
  beforeEach(() => {
    shell = scripted_shell();
  });
  afterEach(cleanup);

  it("listens for any target, hands each payload to the latest handler and unlistens when the component leaves", async () => {
    const heard: string[] = [];
    const hook = renderHook(({ tag }) => useShellEvent<string>("update_state", (payload) => heard.push(`${tag}:${payload}`)), {
      initialProps: { tag: "first" },
    });
    await shell.answerListen();
    expect(shell.calls).toEqual(['plugin:event|listen {"event":"update_state","target":{"kind":"Any"},"handler":1}']);
    shell.deliver("Checking");
    hook.rerender({ tag: "second" });
    shell.deliver("NoUpdate");
    expect(heard).toEqual(["first:Checking", "second:NoUpdate"]);

    hook.unmount();
    expect(shell.calls.slice(1)).toEqual(["unregister update_state 7", 'plugin:event|unlisten {"event":"update_state","eventId":7}']);
  });

  it("a component that leaves before the listen is answered unlistens when the answer comes, and hears nothing", async () => {
    const heard: unknown[] = [];
    const hook = renderHook(() => useShellEvent("update_state", (payload) => heard.push(payload)));
    hook.unmount();
    expect(shell.calls).toHaveLength(1);
    await shell.answerListen();
    shell.deliver("Available");
    expect(heard).toEqual([]);
    expect(shell.calls.slice(1)).toEqual(["unregister update_state 7", 'plugin:event|unlisten {"event":"update_state","eventId":7}']);
  });

  it("a new key drops the subscription, also one whose listen is unanswered, and only the standing one hears and counts as current", async () => {
    const heard: string[] = [];
    const listening: Array<[string, () => boolean]> = [];
    const hook = renderHook(
      ({ key }) =>
        useShellEvent<string>("update_state", (payload) => heard.push(`${key}:${payload}`), {
          resubscribeKey: key,
          onListening: (current) => listening.push([key, current]),
        }),
      { initialProps: { key: "qvl" } },
    );
    hook.rerender({ key: "qvl_fnf" }); // before the first listen is answered
    await shell.answerListen();
    expect(listening).toEqual([]);
    expect(shell.calls.slice(1)).toEqual([
      'plugin:event|listen {"event":"update_state","target":{"kind":"Any"},"handler":2}',
      "unregister update_state 7",
      'plugin:event|unlisten {"event":"update_state","eventId":7}',
    ]);
    await shell.answerListen();
    expect(listening.map(([key, current]) => [key, current()])).toEqual([["qvl_fnf", true]]);
    shell.deliver("Checking", 1);
    shell.deliver("NoUpdate", 2);
    expect(heard).toEqual(["qvl_fnf:NoUpdate"]);

    hook.rerender({ key: "qvl" });
    expect(listening[0][1]()).toBe(false);
  });
});
