import { SmallButton } from "../controls/SmallButton";
import { logout } from "../login/account";
import type { GameEntry } from "../types";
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
};

// The signed-in player's screen. The edition chooser, the game panel and the
// news panel come next; the background and Logout stand already.
export function MainScreen({ setToken, setRememberMe }: Props) {
  return (
    <>
      <div className="container main-background" />
      <SmallButton text="Logout" sx={{ position: "absolute", right: 30, top: 10 }} onClick={() => void logout({ setRememberMe, setToken })} />
    </>
  );
}
