import "./game_running.css";

// Shown while the game that the launcher started runs; it has no controls.
export function GameRunningScreen() {
  return (
    <div className="container game-running-background">
      <div className="container game-running-dimmer">Game is running</div>
    </div>
  );
}
