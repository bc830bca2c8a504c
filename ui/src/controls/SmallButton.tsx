import type { CSSProperties } from "react";

type Props = { text: string; sx?: CSSProperties; onClick?: () => void };

export function SmallButton({ text, sx, onClick }: Props) {
  return (
    <button type="button" className="button-small control-label" style={sx} onClick={() => onClick?.()}>
      {text}
    </button>
  );
}
