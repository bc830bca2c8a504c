import { useState } from "react";
import type { GameEntry } from "../types";

// The entry of `slug` in the list (the first, when it appears twice), or
// `kept` when the list has none: a refreshed list that misses the edition
// leaves the last one in place.
export function entry_of(games: readonly GameEntry[], slug: string, kept: GameEntry | null): GameEntry | null {
  return games.find((entry) => entry.slug === slug) ?? kept;
}

// `entry_of`, kept across draws: recomputed whenever the list or the slug
// changes, remembering the entry it last found.
export function useKeptEntry(games: readonly GameEntry[], slug: string): GameEntry | null {
  const [kept, setKept] = useState(() => ({ games, slug, entry: entry_of(games, slug, null) }));
  if (kept.games === games && kept.slug === slug) return kept.entry;
  const next = { games, slug, entry: entry_of(games, slug, kept.entry) };
  setKept(next);
  return next.entry;
}

// The editions the dropdown offers: every one but the current, one row per
// slug where the slug first occurs, with the content of its last entry.
export function dropdown_choices_of(games: readonly GameEntry[], current: string): GameEntry[] {
  const bySlug = new Map<string, GameEntry>();
  for (const entry of games) {
    if (entry.slug !== current) bySlug.set(entry.slug, entry);
  }
  return [...bySlug.values()];
}

export const DROPDOWN_ROW_HEIGHT = 24;
export const DROPDOWN_VISIBLE_ROWS = 3;
export const DROPDOWN_LIST_PADDING = 10;
export const DROPDOWN_LIST_MAX_HEIGHT = 85;

// Three rows at most show at a time; more scroll.
export function dropdown_list_height(choices: number): number {
  const rows = Math.min(choices, DROPDOWN_VISIBLE_ROWS);
  return Math.min(rows * DROPDOWN_ROW_HEIGHT + DROPDOWN_LIST_PADDING, DROPDOWN_LIST_MAX_HEIGHT);
}

export function dropdown_scrolls(choices: number): boolean {
  return choices > DROPDOWN_VISIBLE_ROWS;
}
