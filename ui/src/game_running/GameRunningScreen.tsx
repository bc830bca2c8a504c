// Shown while the game that the launcher started runs; it has no controls.
// Its background and dimmer come next.
export function GameRunningScreen() {
  return (
    <div className="container" style={{ backgroundColor: "#000000", color: "#ffffff" }}>
      Game is running
    </div>
  );
}
