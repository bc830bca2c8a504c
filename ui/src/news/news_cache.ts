// The news of the whole page: one cache that every news panel shares and that
// outlives them, so that the feed is fetched at most once in five minutes
// however often the main screen comes and goes.
import { invoke_command } from "../bridge";
import { safe_error_text } from "../safe_error_text";
import { NEWS_FEED_URL } from "../settings";
import { parse_news_feed, type NewsItem } from "./news_feed";

export const NEWS_CACHE_TTL_MS = 300000;
export const NEWS_LOAD_ERROR = "Unable to load news";

export type NewsCache = { items: NewsItem[]; timestamp: number };

let newsCache: NewsCache | null = null;

// The cached items while they are younger than five minutes; otherwise null.
export function fresh_news(now: number): NewsItem[] | null {
  return newsCache !== null && now - newsCache.timestamp < NEWS_CACHE_TTL_MS ? newsCache.items : null;
}

// For tests: the page as it starts, with no news loaded yet.
export function forget_news() {
  newsCache = null;
}

export type NewsLoad = { items: NewsItem[] } | { error: string };

const fetch_news_feed = (url: string) => invoke_command("fetch_rss", { url });

// Fetches and parses the feed. A successful load replaces the cache (also
// when nobody waits for it any more); a failure leaves it as it was, so the
// next panel tries again.
export async function load_news(
  fetch_feed: (url: string) => Promise<unknown> = fetch_news_feed,
  now: () => number = Date.now,
): Promise<NewsLoad> {
  let text: unknown;
  try {
    text = await fetch_feed(NEWS_FEED_URL);
  } catch (error) {
    console.error("Failed to fetch news:", safe_error_text(error));
    return { error: NEWS_LOAD_ERROR };
  }
  const items = typeof text === "string" ? parse_news_feed(text) : [];
  newsCache = { items, timestamp: now() };
  return { items };
}
