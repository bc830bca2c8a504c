import { describe, expect, it } from "vitest";
import { format_time_remaining } from "./format_time_remaining";

describe("format_time_remaining", () => {
  it.each([
    [0.4, "1 seconds remaining"],
    [1, "1 seconds remaining"],
    [59.5, "60 seconds remaining"],
    [60, "1 minute remaining"],
    [61, "2 minutes remaining"],
    [3599, "60 minutes remaining"],
    [3600, "1h 0m remaining"],
    [3601, "1h 1m remaining"],
    [7199, "1h 60m remaining"],
    [7200, "2h 0m remaining"],
  ])("%s s reads %s", (seconds, text) => {
    expect(format_time_remaining(seconds)).toBe(text);
  });
});
