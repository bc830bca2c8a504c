// What the update overlay shows for an update state. The download rate is
// the overlay's own measure (see download_rate.ts); every other value follows
// the latest state alone.
import type { UpdateState } from "../types";

export function is_downloading(state: UpdateState): state is Extract<UpdateState, { status: "Downloading" }> {
  return state.status === "Downloading";
}

export function update_status_text(state: UpdateState): string {
  switch (state.status) {
    case "Available":
      return `Update ${state.version} available`;
    case "Downloading":
      return "Downloading update...";
    case "Ready":
      return "Installing update...";
    case "Error":
      return `Error: ${state.message}`;
    default:
      return "Updating...";
  }
}

export function overlay_percent(state: UpdateState): number {
  if (state.status === "Ready") return 100;
  if (!is_downloading(state)) return 0;
  const { downloaded, total } = state.progress;
  return total ? Math.min(100, (downloaded / total) * 100) : 0;
}

// "1.5 MB / 10.0 MB (512.0 KB/s)"; "?" for a size the server did not announce.
export function overlay_byte_text(state: UpdateState, downloadRate: number): string {
  if (!is_downloading(state)) return "";
  const { downloaded, total } = state.progress;
  const bytes = `${format_byte_count(downloaded)} / ${total ? format_byte_count(total) : "?"}`;
  return downloadRate > 0 ? `${bytes} (${format_byte_rate(downloadRate)})` : bytes;
}

// Seconds until the download ends at the current rate; null when unknown.
export function overlay_seconds_remaining(state: UpdateState, downloadRate: number): number | null {
  if (!is_downloading(state) || downloadRate <= 0 || !state.progress.total) return null;
  return (state.progress.total - state.progress.downloaded) / downloadRate;
}

const KB = 1024;
const MB = 1024 * 1024;

export function format_byte_count(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  return `${(bytes / MB).toFixed(1)} MB`;
}

export function format_byte_rate(bytesPerSecond: number): string {
  if (bytesPerSecond < KB) return `${bytesPerSecond.toFixed(0)} B/s`;
  if (bytesPerSecond < MB) return `${(bytesPerSecond / KB).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / MB).toFixed(1)} MB/s`;
}
