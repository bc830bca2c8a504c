// Settings fixed when the page is built, read from the environment that the
// CMake build (tools/build_ui.sh) hands to Vite:
//   QVL_ACCOUNT_API_BASE  base URL of the account service, ending in "/api";
//                         by default the development stand-in on loopback
//                         (dev/account_service.py);
//   QVL_RELEASE           a CMake truth value; a release build refuses any
//                         account-service base that is not https.

export const DEVELOPMENT_ACCOUNT_API_BASE = "http://127.0.0.1:8090/api";

export type BuildEnvironment = { QVL_ACCOUNT_API_BASE?: string; QVL_RELEASE?: string };

export function is_release_build(env: BuildEnvironment): boolean {
  return /^(1|on|yes|y|true)$/i.test((env.QVL_RELEASE ?? "").trim());
}

// The account service's base URL, or an error that names what is wrong with it.
export function account_api_base_of(env: BuildEnvironment): string {
  const base = env.QVL_ACCOUNT_API_BASE?.trim() || DEVELOPMENT_ACCOUNT_API_BASE;
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    throw new Error(`QVL_ACCOUNT_API_BASE "${base}" is not a URL`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`QVL_ACCOUNT_API_BASE "${base}" must be an http or https URL`);
  }
  if (is_release_build(env) && url.protocol !== "https:") {
    throw new Error(`a release build talks to the account service over https only, not "${base}"`);
  }
  if (base.endsWith("/") || url.search !== "" || url.hash !== "" || url.username !== "" || url.password !== "") {
    throw new Error(`QVL_ACCOUNT_API_BASE "${base}" must be a plain base URL without a trailing "/", query or credentials`);
  }
  return base;
}
