// The text of a failure as it may be written to the console or shown: never
// with a password or a token in it, also not inside a URL that an error quotes.
export function safe_error_text(error: unknown, secrets: readonly string[] = []): string {
  let text = error_text(error);
  for (const secret of secrets) {
    if (secret === "") continue;
    for (const form of new Set([secret, encodeURIComponent(secret)])) text = text.split(form).join("[hidden]");
  }
  return text;
}

function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
