import { describe, expect, it } from "vitest";
import type { UpdateState } from "../types";
import {
  format_byte_count,
  format_byte_rate,
  overlay_byte_text,
  overlay_percent,
  overlay_seconds_remaining,
  update_status_text,
} from "./overlay_values";

describe("format_byte_count and format_byte_rate", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5242880, "5.0 MB"],
    [5 * 1024 ** 4, "5242880.0 MB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(format_byte_count(bytes)).toBe(text);
  });

  it.each([
    [0, "0 B/s"],
    [1000.4, "1000 B/s"],
    [1023.4, "1023 B/s"],
    [2048, "2.0 KB/s"],
    [524288, "512.0 KB/s"],
    [3.25 * 1048576, "3.3 MB/s"],
  ])("%s bytes per second read %s", (rate, text) => {
    expect(format_byte_rate(rate)).toBe(text);
  });
});

const downloading = (downloaded: number, total: number | null): UpdateState => ({
  status: "Downloading",
  progress: { downloaded, total },
});

describe("the overlay's values for an update state", () => {
  // state, download rate -> status line, percent, byte text, seconds remaining
  it.each<[string, UpdateState, number, string, number, string, number | null]>([
    ["Available", { status: "Available", version: "0.23.0" }, 0, "Update 0.23.0 available", 0, "", null],
    ["Downloading before any rate", downloading(65536, 1048576), 0, "Downloading update...", 6.25, "64.0 KB / 1.0 MB", null],
    ["Downloading at 512 KB/s", downloading(1572864, 10485760), 524288, "Downloading update...", 15, "1.5 MB / 10.0 MB (512.0 KB/s)", 17],
    ["Downloading without a total", downloading(300, null), 1000, "Downloading update...", 0, "300 B / ? (1000 B/s)", null],
    ["Downloading with a total of 0", downloading(300, 0), 1000, "Downloading update...", 0, "300 B / ? (1000 B/s)", null],
    ["Downloading past the announced total", downloading(2048, 1024), 1024, "Downloading update...", 100, "2.0 KB / 1.0 KB (1.0 KB/s)", -1],
    ["Ready", { status: "Ready" }, 524288, "Installing update...", 100, "", null],
    ["Error", { status: "Error", message: "Failed to download update: The signature verification failed" }, 524288,
      "Error: Failed to download update: The signature verification failed", 0, "", null],
    ["Checking", { status: "Checking" }, 0, "Updating...", 0, "", null],
  ])("%s", (_, state, rate, status, percent, bytes, seconds) => {
    expect(update_status_text(state)).toBe(status);
    expect(overlay_percent(state)).toBe(percent);
    expect(overlay_byte_text(state, rate)).toBe(bytes);
    expect(overlay_seconds_remaining(state, rate)).toBe(seconds);
  });
});
