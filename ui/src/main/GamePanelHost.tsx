import type { GameEntry } from "../types";
import { useKeptEntry } from "./edition_choice";
import { GamePanel } from "./GamePanel";

type Props = {
  currentGame: string;
  gamesList: GameEntry[];
  token: string;
  checkLatestVersion(slug: string): Promise<string | null>;
  onRepairCompleteCheck(): void;
  nextGameRunningPoll(): Promise<void>;
};

// The game panel of the chosen edition. The same panel, with its state, stays
// when the edition changes; only its props change.
export function GamePanelHost({ currentGame, gamesList, token, checkLatestVersion, onRepairCompleteCheck, nextGameRunningPoll }: Props) {
  const currentEntry = useKeptEntry(gamesList, currentGame);
  if (gamesList.length === 0 || currentGame === "" || currentEntry === null) return <div className="game-panel" />;
  return (
    <GamePanel
      token={token}
      game={currentEntry}
      remoteVersion={currentEntry.version}
      checkLatestVersion={checkLatestVersion}
      onRepairCompleteCheck={onRepairCompleteCheck}
      nextGameRunningPoll={nextGameRunningPoll}
    />
  );
}
