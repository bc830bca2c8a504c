import { invoke_command } from "../bridge";

// Ends the launcher through the shell's process plugin. The exit code is sent
// even when it is 0, so the plugin never has to guess it. A refusal is not
// reported: there is nothing left to show it on.
export function quit_launcher(code = 0): Promise<void> {
  return invoke_command("plugin:process|exit", { code }).then(
    () => {},
    () => {},
  );
}
