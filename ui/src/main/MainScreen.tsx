import { useState } from "react";
import { SmallButton } from "../controls/SmallButton";
import { logout } from "../login/account";
import { NewsPanel } from "../news/NewsPanel";
import type { GameEntry } from "../types";
import { GameDropdown } from "./GameDropdown";
import { GamePanelHost } from "./GamePanelHost";
import "./main.css";

type Props = {
  token: string;
  setToken(token: string): void;
  setRememberMe(remember: boolean): void;
  currentGame: string;
  setCurrentGame(slug: string): void;
  gamesList: GameEntry[];
  checkLatestVersion(slug: string): Promise<string | null>;
  onRepairCompleteCheck(): void;
  // Settles when the next answer of the game-running poll has come back.
  nextGameRunningPoll(): Promise<void>;
};

// The signed-in player's screen: the edition chooser, the game panel, Logout
// and the news.
export function MainScreen(props: Props) {
  const { token, setToken, setRememberMe, currentGame, setCurrentGame, gamesList } = props;
  const [dropdownOpen, setDropdownOpen] = useState(false);
  return (
    <>
      <div className="container main-background" />
      <SmallButton text="Logout" sx={{ position: "absolute", right: 30, top: 10 }} onClick={() => void logout({ setRememberMe, setToken })} />
      <GameDropdown
        sx={{ position: "absolute", left: 40, bottom: 145 }}
        open={dropdownOpen}
        setOpen={setDropdownOpen}
        games={gamesList}
        current={currentGame}
        setCurrent={setCurrentGame}
      />
      <GamePanelHost
        currentGame={currentGame}
        gamesList={gamesList}
        token={token}
        checkLatestVersion={props.checkLatestVersion}
        onRepairCompleteCheck={props.onRepairCompleteCheck}
        nextGameRunningPoll={props.nextGameRunningPoll}
      />
      <NewsPanel />
    </>
  );
}
