// Every command the page may call, with the argument keys it sends and the
// reply it gets, so that a wrong command name or argument key fails to
// compile. The names and keys are the wire's: the backend's command table and
// the shell plugins' commands read exactly these.

import type { GameState, LauncherSettings } from "./types";

// A command that reads no arguments; an empty object is all it may be given.
type NoArgs = Record<string, never>;

// The page listens to an event from any window.
type AnyTarget = { kind: "Any" };

export type CommandMap = {
  patch: {
    args: { slug: string; version: string; manifestUrl: string; chunksUrl: string; validate: boolean };
    reply: null;
  };
  fetch_rss: { args: { url: string }; reply: string };
  start_game: { args: { slug: string; token: string }; reply: null };
  cancel_patch: { args: NoArgs; reply: null };
  load_database: { args: NoArgs; reply: LauncherSettings };
  save_database: { args: { remember: boolean; username: string; token: string }; reply: null };
  save_variable: { args: { variable: string; value: string }; reply: null };
  get_machine_id: { args: NoArgs; reply: string };
  get_game_state: { args: { slug: string; checkVersion: string }; reply: GameState };
  is_game_running: { args: NoArgs; reply: boolean };
  get_install_status: { args: { slug: string; checkVersion: string }; reply: string };
  check_for_updates: { args: NoArgs; reply: null };

  "plugin:event|listen": { args: { event: string; target: AnyTarget; handler: number }; reply: number };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; reply: null };
  "plugin:process|exit": { args: { code: number }; reply: null };
  "plugin:opener|open_url": { args: { url: string }; reply: null };
};

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]["args"];
export type CommandReply<C extends CommandName> = CommandMap[C]["reply"];

// The arguments after the command name: none for a command without keys,
// else its argument object.
export type CommandArgList<C extends CommandName> =
  CommandArgs<C> extends NoArgs ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];
