import type { CSSProperties } from "react";
import type { GameEntry } from "../types";
import { dropdown_choices_of, dropdown_list_height, dropdown_scrolls, useKeptEntry } from "./edition_choice";
import "./game_dropdown.css";

type Props = {
  sx?: CSSProperties;
  open: boolean;
  setOpen(open: boolean): void;
  games: GameEntry[];
  current: string;
  setCurrent(slug: string): void;
};

// The edition chooser: a header naming the chosen edition and a list that
// opens upwards with the others. Only the header and the rows open or close
// the list.
export function GameDropdown({ sx, open, setOpen, games, current, setCurrent }: Props) {
  const selectedEntry = useKeptEntry(games, current);
  const choices = dropdown_choices_of(games, current);
  return (
    <div className="game-dropdown" style={sx}>
      <div className="game-dropdown-header" onClick={() => setOpen(!open)}>
        <div className="game-dropdown-arrow" />
        <div className="game-dropdown-label">{selectedEntry?.name ?? "Loading..."}</div>
      </div>
      {open && (
        <div
          className="game-dropdown-list"
          style={{ height: dropdown_list_height(choices.length), overflowY: dropdown_scrolls(choices.length) ? "auto" : "hidden" }}
        >
          {choices.map((entry) => (
            <div
              key={entry.slug}
              className="game-dropdown-row"
              onClick={() => {
                setCurrent(entry.slug);
                setOpen(false);
              }}
            >
              {entry.name}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
