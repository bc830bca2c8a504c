import { safe_error_text } from "../safe_error_text";

export const GENERIC_FAILURE = "Operation failed. Please try again.";

// The text of a failed command as the panel's error line shows it: a text as
// it came, an object in its text form, anything else (or an object without a
// text form) the generic line.
export function error_text_of(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null) return safe_error_text(error) || GENERIC_FAILURE;
  return GENERIC_FAILURE;
}
