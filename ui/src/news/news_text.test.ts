import { describe, expect, it } from "vitest";
import { format_news_date, truncate_title } from "./news_text";

describe("truncate_title", () => {
  it.each([
    ["30 characters are shown whole", "Thirty characters, exactly ok!", "Thirty characters, exactly ok!"],
    ["31 characters keep the first 30", "Thirty-one characters, one over", "Thirty-one characters, one ove..."],
    ["a short title", "Patch 1.1.0", "Patch 1.1.0"],
    ["an empty title", "", ""],
    // An emoji is two UTF-16 code units; the cut may fall between them.
    ["code units, not characters", `${"a".repeat(29)}\u{1F525}b`, `${"a".repeat(29)}\uD83D...`],
  ])("%s", (_, title, shown) => {
    expect(truncate_title(title)).toBe(shown);
  });
});

describe("format_news_date", () => {
  it.each([
    ["an RFC 2822 date in GMT", "Sun, 14 Dec 2025 15:05:00 GMT", "en-US", "UTC", "12/14/2025 3:05 PM"],
    ["a numeric zone offset", "Mon, 08 Dec 2025 09:30:00 +0100", "en-US", "UTC", "12/8/2025 8:30 AM"],
    ["midnight on a 12-hour clock", "Tue, 02 Dec 2025 00:07:00 GMT", "en-US", "UTC", "12/2/2025 12:07 AM"],
    ["the machine's zone moves the day", "Sun, 14 Dec 2025 23:30:00 GMT", "en-US", "Asia/Tokyo", "12/15/2025 8:30 AM"],
    ["the locale's own date form", "Sun, 14 Dec 2025 15:05:00 GMT", "de-DE", "Europe/Berlin", "14.12.2025 4:05 PM"],
  ])("%s", (_, text, locale, zone, shown) => {
    // ICU versions differ in the space before AM/PM: a plain or a narrow no-break one.
    expect(format_news_date(text, locale, zone).replace(/\u202f/g, " ")).toBe(shown);
  });

  it.each([["sometime next week"], [""], ["<b>soon</b>"]])("%j is no date and is shown unchanged", (text) => {
    expect(format_news_date(text, "en-US", "UTC")).toBe(text);
  });
});
