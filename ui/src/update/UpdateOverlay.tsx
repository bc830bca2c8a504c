import { useEffect, useRef, useState } from "react";
import { ProgressBar } from "../controls/ProgressBar";
import { SmallButton } from "../controls/SmallButton";
import type { UpdateState } from "../types";
import { first_rate_sample, resample_download_rate } from "./download_rate";
import {
  is_downloading,
  overlay_byte_text,
  overlay_percent,
  overlay_seconds_remaining,
  update_status_text,
} from "./overlay_values";
import { quit_launcher } from "./quit_launcher";
import "./update.css";

type Props = { updateState: UpdateState };

// Covers the surface while the launcher replaces itself with a newer release,
// following the backend's update states; Quit is the only way out. Versions
// and error messages are drawn as text only.
export function UpdateOverlay({ updateState }: Props) {
  const [downloadRate, setDownloadRate] = useState(0);
  // The first measurement runs from the moment the overlay appeared.
  const rateSample = useRef(first_rate_sample(Date.now()));

  useEffect(() => {
    if (!is_downloading(updateState)) return;
    const next = resample_download_rate(rateSample.current, updateState.progress.downloaded, Date.now());
    if (next === rateSample.current) return;
    rateSample.current = next;
    setDownloadRate(next.downloadRate);
  }, [updateState]);

  return (
    <div className="update-overlay">
      <div className="update-title">Updating Launcher</div>
      <div className="update-status">{update_status_text(updateState)}</div>
      <div className="update-progress">
        <ProgressBar
          sx={{ position: "relative" }}
          percent={overlay_percent(updateState)}
          message1={overlay_byte_text(updateState, downloadRate)}
          estimatedSecondsRemaining={overlay_seconds_remaining(updateState, downloadRate) ?? undefined}
        />
      </div>
      <SmallButton text="Quit" sx={{ marginTop: 20 }} onClick={() => void quit_launcher(0)} />
      <div className="update-footer">The launcher must be updated before you can continue.</div>
    </div>
  );
}
