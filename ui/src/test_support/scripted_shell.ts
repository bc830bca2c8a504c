// A stand-in for the shell's invoke bridge, for the tests of page wiring that
// depends on the order in which the shell answers: the real bridge exists
// only inside the launcher's window, where that order cannot be chosen. Every
// invocation is recorded; each answer is held until the test lets it go.
import { act } from "@testing-library/react";

export type HeldCall = { command: string; args: Record<string, unknown>; resolve(value: unknown): void; reject(error: unknown): void };

export function scripted_shell() {
  const calls: HeldCall[] = [];
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<number, number>(); // event id -> callback id
  let nextCallback = 1;
  let nextEventId = 100;
  window.__shell = {
    invoke(command: string, args: Record<string, unknown>) {
      return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
    },
    transformCallback(callback: (value: unknown) => void) {
      callbacks.set(nextCallback, callback);
      return nextCallback++;
    },
    unregisterListener(_event: string, eventId: number) {
      listeners.delete(eventId);
      calls.push({ command: "unregister", args: { eventId }, resolve() {}, reject() {} });
    },
  };
  const pending = (command: string) => calls.find((call) => call.command === command && !("settled" in call));
  const settle = async (command: string, outcome: (call: HeldCall) => void) => {
    const call = pending(command);
    if (!call) throw new Error(`no unanswered ${command}; calls: ${calls.map((c) => c.command).join(", ")}`);
    Object.assign(call, { settled: true });
    await act(async () => outcome(call));
    return call;
  };
  return {
    commands: () => calls.map((call) => call.command),
    calls,
    // Answers the oldest unanswered invocation of `command`.
    answer: (command: string, value: unknown = null) =>
      settle(command, (call) => {
        if (command !== "plugin:event|listen") return call.resolve(value);
        const eventId = nextEventId++;
        listeners.set(eventId, call.args.handler as number);
        call.resolve(eventId);
      }),
    refuse: (command: string, error: unknown) => settle(command, (call) => call.reject(error)),
    // Delivers an event to every listener that the page has not unregistered.
    emit: (payload: unknown) =>
      act(() => {
        for (const [eventId, callbackId] of listeners) callbacks.get(callbackId)?.({ event: "game_state_changed", id: eventId, payload });
      }),
  };
}
