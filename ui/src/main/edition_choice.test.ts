import { describe, expect, it } from "vitest";
import type { GameEntry } from "../types";
import { dropdown_choices_of, dropdown_list_height, dropdown_scrolls, entry_of } from "./edition_choice";

const entry = (slug: string, version = "1.0.0"): GameEntry => ({
  slug,
  name: slug.toUpperCase(),
  version,
  chunks_url: `http://cdn/${slug}`,
  manifest_url: `http://cdn/${slug}.manifest`,
});

describe("dropdown_choices_of", () => {
  it.each<[string, GameEntry[], string, string[]]>([
    ["every edition but the current, in list order", [entry("qvl"), entry("qvl_fnf"), entry("qvl_stg")], "qvl_fnf", ["qvl@1.0.0", "qvl_stg@1.0.0"]],
    ["all of them when the current is not listed", [entry("qvl"), entry("qvl_dev")], "qvl_x", ["qvl@1.0.0", "qvl_dev@1.0.0"]],
    ["none when only the current is listed", [entry("qvl")], "qvl", []],
    [
      "a repeated slug once, where it first occurs, with its last content",
      [entry("qvl_stg", "1"), entry("qvl"), entry("qvl_dev"), entry("qvl_stg", "2")],
      "qvl",
      ["qvl_stg@2", "qvl_dev@1.0.0"],
    ],
  ])("%s", (_, games, current, shown) => {
    expect(dropdown_choices_of(games, current).map((choice) => `${choice.slug}@${choice.version}`)).toEqual(shown);
  });
});

describe("the dropdown list", () => {
  it.each<[number, number, boolean]>([
    [0, 10, false],
    [1, 34, false],
    [2, 58, false],
    [3, 82, false],
    [4, 82, true],
    [9, 82, true],
  ])("with %i other editions is %i px high; scrolls: %s", (choices, height, scrolls) => {
    expect(dropdown_list_height(choices)).toBe(height);
    expect(dropdown_scrolls(choices)).toBe(scrolls);
  });
});

describe("entry_of", () => {
  const kept = entry("qvl", "0.9.0");
  it.each<[string, GameEntry[], string, GameEntry | null, GameEntry | null]>([
    ["the first entry of the slug", [entry("qvl_fnf"), entry("qvl", "2"), entry("qvl", "3")], "qvl", kept, entry("qvl", "2")],
    ["the kept one when the list misses the slug", [entry("qvl_fnf")], "qvl", kept, kept],
    ["none when nothing was found before", [entry("qvl_fnf")], "qvl", null, null],
    ["the kept one for an empty list", [], "qvl", kept, kept],
  ])("%s", (_, games, slug, before, found) => {
    expect(entry_of(games, slug, before)).toEqual(found);
  });
});
