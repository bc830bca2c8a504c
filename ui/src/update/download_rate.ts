// The overlay's download rate. The backend reports every received piece
// without throttling; the rate is measured over at least 0.1 s so that a
// burst of small pieces does not make it jump. There is no smoothing.

export const RATE_SAMPLE_MIN_S = 0.1;

export type RateSample = {
  // bytes per second; 0 until the first measurement
  downloadRate: number;
  lastRateBytes: number;
  // ms since the epoch
  lastRateTime: number;
};

export function first_rate_sample(now: number): RateSample {
  return { downloadRate: 0, lastRateBytes: 0, lastRateTime: now };
}

// The sample after a Downloading state with `downloaded` bytes seen at `now`
// (ms); unchanged when less than 0.1 s has passed since the last measurement.
export function resample_download_rate(sample: RateSample, downloaded: number, now: number): RateSample {
  const seconds = (now - sample.lastRateTime) / 1000;
  if (seconds <= RATE_SAMPLE_MIN_S) return sample;
  return { downloadRate: (downloaded - sample.lastRateBytes) / seconds, lastRateBytes: downloaded, lastRateTime: now };
}
