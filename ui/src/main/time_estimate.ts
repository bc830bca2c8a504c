import type { AssemblyProgress, DownloadProgress } from "../types";

// The speed samples behind the time estimate under the progress bar.
export type SpeedSample = {
  lastSampleTime: number; // ms
  lastSampleBytes: number;
  emaSpeed: number; // bytes per second, smoothed
  estimatedSecondsRemaining: number; // 0 = none
};

export const NEW_SAMPLE_WEIGHT = 0.3;
export const OLD_AVERAGE_WEIGHT = 0.7;
export const SHORTEST_SAMPLE_SECONDS = 0.1;
export const SHORTEST_ESTIMATE_SECONDS = 1;

export function fresh_speed_sample(now: number): SpeedSample {
  return { lastSampleTime: now, lastSampleBytes: 0, emaSpeed: 0, estimatedSecondsRemaining: 0 };
}

// Downloaded and assembled bytes count together. A sample is taken at most
// every 0.1 s and only when bytes were added; the estimate is refreshed from
// the current counts whenever there is a speed, and otherwise kept.
export function estimate_after(sample: SpeedSample, download: DownloadProgress, assembly: AssemblyProgress, now: number): SpeedSample {
  const done = download.bytesCurrent + assembly.bytesCurrent;
  const left = download.bytesTotal + assembly.bytesTotal - done;
  const seconds = (now - sample.lastSampleTime) / 1000;
  const growth = done - sample.lastSampleBytes;
  let next = sample;
  if (seconds > SHORTEST_SAMPLE_SECONDS && growth > 0) {
    const speed = growth / seconds;
    next = {
      ...next,
      emaSpeed: next.emaSpeed > 0 ? NEW_SAMPLE_WEIGHT * speed + OLD_AVERAGE_WEIGHT * next.emaSpeed : speed,
      lastSampleTime: now,
      lastSampleBytes: done,
    };
  }
  if (next.emaSpeed > 0 && left > 0) {
    next = { ...next, estimatedSecondsRemaining: Math.max(SHORTEST_ESTIMATE_SECONDS, left / next.emaSpeed) };
  }
  return next;
}
