import { invoke_command } from "../bridge";
import { safe_error_text } from "../safe_error_text";

// Opens a link in the user's default browser; the page itself never follows
// it. The link opener refuses schemes other than web, mail and telephone
// links; a refusal or failure is only logged.
export async function open_external_link(url: string): Promise<void> {
  try {
    await invoke_command("plugin:opener|open_url", { url });
  } catch (error) {
    console.error("Failed to open link:", safe_error_text(error));
  }
}
