import { describe, expect, it } from "vitest";
import { error_text_of, GENERIC_FAILURE } from "./error_text";

describe("error_text_of", () => {
  it.each<[string, unknown, string]>([
    ["a text, unchanged", "Game executable not found at /opt/qvl/qvl.exe", "Game executable not found at /opt/qvl/qvl.exe"],
    ["a text with markup, unchanged", "<b>Invalid game slug: a/b</b>", "<b>Invalid game slug: a/b</b>"],
    ["an Error, its message", new Error("the bridge is gone"), "the bridge is gone"],
    ["an object, its JSON", { code: 5, reason: "busy" }, '{"code":5,"reason":"busy"}'],
    ["an Error without a message", new Error(""), GENERIC_FAILURE],
    ["null", null, GENERIC_FAILURE],
    ["undefined", undefined, GENERIC_FAILURE],
    ["a number", 42, GENERIC_FAILURE],
    ["a bool", false, GENERIC_FAILURE],
  ])("%s", (_, error, text) => {
    expect(error_text_of(error)).toBe(text);
  });
});
