import { describe, expect, it } from "vitest";
import type { AssemblyProgress, DownloadProgress } from "../types";
import { estimate_after, fresh_speed_sample } from "./time_estimate";

const START = 1_700_000_000_000;
const TOTAL = 22020096;

// Reports of a patch that downloads TOTAL bytes: [ms since the start, bytes done].
type Report = [number, number];

function replay(reports: Report[], total = TOTAL) {
  let sample = fresh_speed_sample(START);
  for (const [at, done] of reports) {
    const download: DownloadProgress = { bytesCurrent: done, bytesTotal: total, bytesSaved: 0, speed: null };
    const assembly: AssemblyProgress = { filesCurrent: 0, filesTotal: 3, bytesCurrent: 0, bytesTotal: 0 };
    sample = estimate_after(sample, download, assembly, START + at);
  }
  return sample;
}

const FIRST: Report = [2000, 10485760]; // 10,485,760 bytes in 2 s: 5,242,880 bytes/s
const SECOND: Report = [3000, 13107200]; // 2,621,440 bytes/s; 8,912,896 bytes left

describe("the time estimate", () => {
  it.each<[string, Report[], number, number]>([
    ["no sample yet: no estimate", [[500, 0]], 0, 0],
    ["a first sample is the speed", [FIRST], 5242880, (TOTAL - 10485760) / 5242880],
    ["a second is smoothed 0.3 new, 0.7 old", [FIRST, SECOND], 4456448, 2],
    ["a report 50 ms later keeps the speed and refreshes the estimate", [FIRST, SECOND, [3050, 17563648]], 4456448, 1],
    ["a report without growth keeps the speed and the estimate", [FIRST, SECOND, [4000, 13107200]], 4456448, 2],
    ["nearly done, the estimate is never below 1 s", [FIRST, SECOND, [4000, 22000000]], 0.3 * 8892800 + 0.7 * 4456448, 1],
    ["nothing left: the last estimate stays", [FIRST, SECOND, [4000, TOTAL]], 0.3 * 8912896 + 0.7 * 4456448, 2],
  ])("%s", (_, reports, speed, estimate) => {
    const sample = replay(reports);
    expect(sample.emaSpeed).toBeCloseTo(speed, 6);
    expect(sample.estimatedSecondsRemaining).toBeCloseTo(estimate, 6);
  });

  it("counts assembled bytes with downloaded ones", () => {
    const sample = estimate_after(
      fresh_speed_sample(START),
      { bytesCurrent: 1000, bytesTotal: 1000, bytesSaved: 0, speed: 0 },
      { filesCurrent: 1, filesTotal: 2, bytesCurrent: 1000, bytesTotal: 4000 },
      START + 1000,
    );
    expect(sample.emaSpeed).toBe(2000);
    expect(sample.estimatedSecondsRemaining).toBe(1.5);
  });
});
