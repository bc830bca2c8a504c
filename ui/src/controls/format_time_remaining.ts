// The time estimate under the progress bar, from a number of seconds.
export function format_time_remaining(seconds: number): string {
  if (seconds < 60) return `${Math.ceil(seconds)} seconds remaining`;
  if (seconds < 3600) {
    const minutes = Math.ceil(seconds / 60);
    return `${minutes} ${minutes === 1 ? "minute" : "minutes"} remaining`;
  }
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.ceil((seconds % 3600) / 60);
  return `${hours}h ${minutes}m remaining`;
}
