import type { AssemblyProgress, DownloadProgress, GameState, ScanProgress } from "../types";
import { is_patching } from "./game_state";

// What the progress bar shows for one game state: its fill in percent and its
// two text lines.
export type ProgressView = { progress: number; message1: string; message2: string };

export const BYTES_PER_MB = 1048576;

const NOTHING: ProgressView = { progress: 0, message1: "", message2: "" };

export function progress_view_of(state: GameState): ProgressView {
  if (!is_patching(state)) return NOTHING;
  const phase = state.data.phase;
  switch (phase.phase) {
    case "Scanning":
      return scanning_view(phase.progress);
    case "Processing":
      return processing_view(phase.download, phase.assembly);
    case "Cancelling":
      return { progress: 0, message1: "Cancelling...", message2: "" };
    default:
      return NOTHING;
  }
}

function scanning_view(scan: ScanProgress): ProgressView {
  switch (scan.status) {
    case "FetchingManifest":
      return { progress: 0, message1: "Downloading manifest...", message2: "" };
    case "ValidatingFiles": {
      const { files_checked: checked, files_total: total } = scan;
      return {
        progress: total === 0 ? 0 : (checked / total) * 100,
        message1: `Validating: ${checked} / ${total} files`,
        message2: "",
      };
    }
    case "PlanningWork":
      return { progress: 0, message1: "Preparing download...", message2: "" };
    default:
      return NOTHING;
  }
}

const megabytes = (value: number) => (value / BYTES_PER_MB).toFixed(1);

// Download and assembly count half each, so with nothing to download the bar
// starts at 50.
function processing_view(download: DownloadProgress, assembly: AssemblyProgress): ProgressView {
  const downloaded = download.bytesTotal > 0 ? (download.bytesCurrent / download.bytesTotal) * 50 : 50;
  const assembled = assembly.filesTotal > 0 ? (assembly.filesCurrent / assembly.filesTotal) * 50 : 0;
  return {
    progress: Math.min(100, downloaded + assembled),
    message1: download_line(download),
    message2: assembly_line(assembly),
  };
}

function download_line({ bytesCurrent, bytesTotal, speed }: DownloadProgress): string {
  if (bytesTotal === 0) return "No downloads needed";
  if (bytesCurrent >= bytesTotal) return "Download complete.";
  if (bytesCurrent > 0) {
    return `Downloading: ${megabytes(bytesCurrent)} MB / ${megabytes(bytesTotal)} MB (${megabytes(speed ?? 0)} MB/s)`;
  }
  return "Starting download...";
}

function assembly_line({ filesCurrent, filesTotal }: AssemblyProgress): string {
  if (filesTotal === 0) return "";
  if (filesCurrent >= filesTotal) return "Assembly complete.";
  if (filesCurrent > 0) return `Assembling: ${filesCurrent} / ${filesTotal} files`;
  return "Waiting to assemble...";
}
