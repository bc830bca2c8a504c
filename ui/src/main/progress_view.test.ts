import { describe, expect, it } from "vitest";
import type { AssemblyProgress, DownloadProgress, GameState } from "../types";
import { progress_view_of } from "./progress_view";

const MB = 1048576;

function processing(download: Partial<DownloadProgress>, assembly: Partial<AssemblyProgress>): GameState {
  return {
    type: "Patching",
    data: {
      phase: {
        phase: "Processing",
        download: { bytesCurrent: 0, bytesTotal: 0, bytesSaved: 0, speed: 0, ...download },
        assembly: { filesCurrent: 0, filesTotal: 0, bytesCurrent: 0, bytesTotal: 0, ...assembly },
      },
    },
  };
}

const scanning = (progress: object): GameState => ({ type: "Patching", data: { phase: { phase: "Scanning", progress } } }) as GameState;

describe("progress_view_of", () => {
  it.each<[string, GameState, number, string, string]>([
    ["NotInstalled", { type: "NotInstalled" }, 0, "", ""],
    ["Ready", { type: "Ready", data: { version: "1.0.0" } }, 0, "", ""],
    ["Error", { type: "Error", data: { message: "boom", can_retry: true } }, 0, "", ""],
    ["FetchingManifest", scanning({ status: "FetchingManifest" }), 0, "Downloading manifest...", ""],
    ["ValidatingFiles 3 of 12", scanning({ status: "ValidatingFiles", files_checked: 3, files_total: 12 }), 25, "Validating: 3 / 12 files", ""],
    ["ValidatingFiles 0 of 0", scanning({ status: "ValidatingFiles", files_checked: 0, files_total: 0 }), 0, "Validating: 0 / 0 files", ""],
    ["PlanningWork", scanning({ status: "PlanningWork" }), 0, "Preparing download...", ""],
    ["an unknown scan status", scanning({ status: "Dreaming" }), 0, "", ""],
    ["Cancelling", { type: "Patching", data: { phase: { phase: "Cancelling" } } }, 0, "Cancelling...", ""],
    ["nothing to download or assemble", processing({}, {}), 50, "No downloads needed", ""],
    [
      "500 of 1000 MB at 2 MB/s",
      processing({ bytesCurrent: 524288000, bytesTotal: 1048576000, speed: 2097152 }, {}),
      25,
      "Downloading: 500.0 MB / 1000.0 MB (2.0 MB/s)",
      "",
    ],
    [
      "a null speed",
      processing({ bytesCurrent: 1.25 * MB, bytesTotal: 10 * MB, speed: null }, { filesTotal: 4 }),
      6.25,
      "Downloading: 1.3 MB / 10.0 MB (0.0 MB/s)",
      "Waiting to assemble...",
    ],
    ["download not begun", processing({ bytesTotal: 10 * MB }, { filesTotal: 4 }), 0, "Starting download...", "Waiting to assemble..."],
    [
      "download done, assembling 1 of 4",
      processing({ bytesCurrent: 10 * MB, bytesTotal: 10 * MB }, { filesCurrent: 1, filesTotal: 4 }),
      62.5,
      "Download complete.",
      "Assembling: 1 / 4 files",
    ],
    [
      "all done",
      processing({ bytesCurrent: 10 * MB, bytesTotal: 10 * MB }, { filesCurrent: 4, filesTotal: 4 }),
      100,
      "Download complete.",
      "Assembly complete.",
    ],
    [
      "nothing to download, assembling from local chunks",
      processing({}, { filesCurrent: 3, filesTotal: 4 }),
      87.5,
      "No downloads needed",
      "Assembling: 3 / 4 files",
    ],
    [
      "counts past their totals stay at 100",
      processing({ bytesCurrent: 12 * MB, bytesTotal: 10 * MB }, { filesCurrent: 5, filesTotal: 4 }),
      100,
      "Download complete.",
      "Assembly complete.",
    ],
  ])("%s", (_, state, progress, message1, message2) => {
    expect(progress_view_of(state)).toEqual({ progress, message1, message2 });
  });
});
