// The news-feed stand-in (dev/news_feed.py) on the port the development build
// of the page reads its feed from, for the tests of one file.
import { startStandin } from "./standin.js";

// The development build's feed (ui/build_settings.ts).
export const NEWS_FEED_PORT = 8091;

export async function startNewsFeed() {
  const { control, output, stop } = await startStandin("news_feed.py", NEWS_FEED_PORT);
  return {
    // "ok", "edge", "empty", "500", "not-xml" or "drop"; every reply held
    // `delaySeconds` long.
    setMode: (mode, delaySeconds = 0) => control("POST", "feed", { mode, delay: String(delaySeconds) }),
    // Feed requests since the stand-in started.
    requests: async () => (await control("GET", "status")).requests,
    output,
    stop,
  };
}
