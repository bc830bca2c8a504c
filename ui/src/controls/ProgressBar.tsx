import type { CSSProperties } from "react";
import { format_time_remaining } from "./format_time_remaining";
import "./progress_bar.css";

type Props = {
  percent: number;
  sx?: CSSProperties;
  estimatedSecondsRemaining?: number;
  message1?: string;
  message2?: string;
};

export const PROGRESS_INNER_WIDTH = 600;

// The second text line: the second message and, when there is one, the time estimate.
export function progress_second_line(message2: string, estimatedSecondsRemaining: number): string {
  const estimate = estimatedSecondsRemaining > 0 ? ` (${format_time_remaining(estimatedSecondsRemaining)})` : "";
  return `${message2} ${estimate}`;
}

// Layers in painting order: text, fill with its moving highlight, frame,
// shine, texture over the fill. Nothing moves by time: the highlight follows
// the percentage. The text block sits above the bar, two lines high when
// the first message and the second line both have text: an estimate alone
// fills the second line too, so it must lift the block as a second message
// does, or that line would be drawn over the frame. The frame's art keeps its
// top rows clear for the second line's descenders.
export function ProgressBar({ percent, sx, estimatedSecondsRemaining = 0, message1 = "", message2 = "" }: Props) {
  const fillWidth = (percent / 100) * PROGRESS_INNER_WIDTH;
  const showText = percent > 0 || message1 !== "" || message2 !== "";
  const twoLines = message1 !== "" && (message2 !== "" || estimatedSecondsRemaining > 0);
  return (
    <div className="progress-bar" style={sx}>
      {showText && (
        <div className="progress-text" style={{ top: twoLines ? -25 : -16 }}>
          <div>{message1}</div>
          <div>{progress_second_line(message2, estimatedSecondsRemaining)}</div>
        </div>
      )}
      <div className="progress-fill" style={{ width: fillWidth }}>
        <div className="progress-highlight" style={{ left: -300 + 8 * percent }} />
      </div>
      <div className="progress-frame" />
      <div className="progress-shine" />
      <div className="progress-texture" style={{ width: fillWidth }} />
    </div>
  );
}
