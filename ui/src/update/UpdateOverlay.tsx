import type { UpdateState } from "../types";

type Props = { updateState: UpdateState };

// Covers the surface while the launcher replaces itself. Its progress, texts
// and Quit button come next; until then it names the update's status.
export function UpdateOverlay({ updateState }: Props) {
  return (
    <div
      className="container"
      style={{ zIndex: 9999, backgroundColor: "rgba(0, 0, 0, 0.9)", color: "#ffffff", alignItems: "center" }}
    >
      Updating Launcher ({updateState.status})
    </div>
  );
}
