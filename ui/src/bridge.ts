// The page's only way to the backend and the shell: the invoke bridge that the
// shell injects as window.__shell before any page script runs.

import type { CommandArgList, CommandName, CommandReply } from "./commands";

type ShellBridge = {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (value: unknown) => void): number;
  unregisterListener(event: string, eventId: number): void;
};

declare global {
  interface Window {
    __shell: ShellBridge;
  }
}

export type ShellEvent<T> = { event: string; id: number; payload: T };

// Argument objects travel as JSON: a key whose value is undefined is left out.
function plain_args(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

// Resolves with the command's JSON reply (null for commands without a result)
// and rejects with its error (a text for the backend's own commands).
export function invoke_command<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandReply<C>> {
  const [command_args = {}] = args;
  return window.__shell.invoke(command, plain_args(command_args)) as Promise<CommandReply<C>>;
}

// The id under which the shell calls `callback`, any number of times.
export function transform_callback(callback: (value: unknown) => void): number {
  return window.__shell.transformCallback(callback);
}

// The page-side registry forgets the listener first, so that an event already
// on its way is not handed to the handler while the shell unlistens.
export async function unlisten_event(event: string, eventId: number): Promise<void> {
  window.__shell.unregisterListener(event, eventId);
  await invoke_command("plugin:event|unlisten", { event, eventId });
}

export type Unsubscribe = () => Promise<void>;

export async function listen_event<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unsubscribe> {
  const eventId = await invoke_command("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: transform_callback((value) => handler(value as ShellEvent<T>)),
  });
  return () => unlisten_event(event, eventId);
}
