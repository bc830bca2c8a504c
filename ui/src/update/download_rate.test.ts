import { describe, expect, it } from "vitest";
import { first_rate_sample, resample_download_rate } from "./download_rate";

describe("resample_download_rate", () => {
  // The overlay appears at t = 0; each step is a Downloading state (ms after
  // that, bytes received so far) and the rate shown after it.
  it.each<[string, Array<[number, number, number]>]>([
    ["the first state after 1 s measures from the overlay's start", [[1000, 524288, 524288]]],
    ["a state within 0.1 s of the start leaves the rate at 0", [[100, 4096, 0]]],
    [
      "states 50 ms apart keep the rate; the next one past 0.1 s measures from the last sample",
      [
        [1000, 1000, 1000],
        [1050, 5000, 1000],
        [1100, 9000, 1000],
        [1101, 9000, (9000 - 1000) / 0.101],
      ],
    ],
    ["no new bytes over a second: the rate falls to 0", [[1000, 2000, 2000], [2000, 2000, 0]]],
  ])("%s", (_, steps) => {
    let sample = first_rate_sample(0);
    for (const [now, downloaded, rate] of steps) {
      sample = resample_download_rate(sample, downloaded, now);
      expect(sample.downloadRate).toBeCloseTo(rate, 6);
    }
  });
});
