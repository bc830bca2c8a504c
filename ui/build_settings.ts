// Settings fixed when the page is built, read from the environment that the
// CMake build (tools/build_ui.sh) hands to Vite:
//   QVL_ACCOUNT_API_BASE  base URL of the account service, ending in "/api";
//                         by default the development stand-in on loopback
//                         (dev/account_service.py);
//   QVL_NEWS_FEED_URL     the RSS feed that the news panel lists; by default
//                         the development stand-in on loopback
//                         (dev/news_feed.py);
//   QVL_RELEASE           a CMake truth value; a release build refuses any
//                         of these addresses that is not https.

export const DEVELOPMENT_ACCOUNT_API_BASE = "http://127.0.0.1:8090/api";
export const DEVELOPMENT_NEWS_FEED_URL = "http://127.0.0.1:8091/updates?format=rss";

export type BuildEnvironment = { QVL_ACCOUNT_API_BASE?: string; QVL_NEWS_FEED_URL?: string; QVL_RELEASE?: string };

export function is_release_build(env: BuildEnvironment): boolean {
  return /^(1|on|yes|y|true)$/i.test((env.QVL_RELEASE ?? "").trim());
}

// The setting's URL when it is an http or https URL without credentials, and
// https in a release build; otherwise an error that names what is wrong.
function web_url_of(env: BuildEnvironment, name: "QVL_ACCOUNT_API_BASE" | "QVL_NEWS_FEED_URL", development: string) {
  const text = env[name]?.trim() || development;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`${name} "${text}" is not a URL`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`${name} "${text}" must be an http or https URL`);
  }
  if (is_release_build(env) && url.protocol !== "https:") {
    throw new Error(`a release build reaches ${name} over https only, not "${text}"`);
  }
  if (url.username !== "" || url.password !== "") {
    throw new Error(`${name} "${text}" must not carry credentials`);
  }
  return { text, url };
}

// The account service's base URL, or an error that names what is wrong with it.
export function account_api_base_of(env: BuildEnvironment): string {
  const { text, url } = web_url_of(env, "QVL_ACCOUNT_API_BASE", DEVELOPMENT_ACCOUNT_API_BASE);
  if (text.endsWith("/") || url.search !== "" || url.hash !== "") {
    throw new Error(`QVL_ACCOUNT_API_BASE "${text}" must be a plain base URL without a trailing "/", query or credentials`);
  }
  return text;
}

// The news feed's URL, query included, or an error that names what is wrong with it.
export function news_feed_url_of(env: BuildEnvironment): string {
  const { text, url } = web_url_of(env, "QVL_NEWS_FEED_URL", DEVELOPMENT_NEWS_FEED_URL);
  if (url.hash !== "") throw new Error(`QVL_NEWS_FEED_URL "${text}" must not end in a fragment`);
  return text;
}
