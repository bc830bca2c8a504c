// A big button takes one click per second: the second of a double click, or an
// impatient repeat, must not start the same work twice.
export const CLICK_DEBOUNCE_MS = 1000;

export function click_guard_open(now: number, lastAcceptedClick: number): boolean {
  return now >= lastAcceptedClick + CLICK_DEBOUNCE_MS;
}
