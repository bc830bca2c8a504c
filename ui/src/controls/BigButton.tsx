import { useRef, type CSSProperties } from "react";
import { click_guard_open } from "./click_guard";

type Props = { text: string; sx?: CSSProperties; onClick?: () => void };

// The guard lives in the instance, so a button whose label changes (Install to
// Cancel) keeps the time of its last accepted click.
export function BigButton({ text, sx, onClick }: Props) {
  const lastAcceptedClick = useRef(0);
  const click = () => {
    const now = Date.now();
    if (!onClick || !click_guard_open(now, lastAcceptedClick.current)) return;
    lastAcceptedClick.current = now;
    onClick();
  };
  return (
    <button type="button" className="control-label" style={sx} onClick={click}>
      {text}
    </button>
  );
}
