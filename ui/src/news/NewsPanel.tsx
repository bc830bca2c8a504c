import { useEffect, useRef, useState } from "react";
import { fresh_news, load_news } from "./news_cache";
import type { NewsItem } from "./news_feed";
import { NEWS_COLOURS } from "./news_colours";
import { format_news_date, truncate_title } from "./news_text";
import { open_external_link } from "./open_external_link";
import "./news.css";

type Tab = "news" | "patchNotes";

const statusStyle = { color: NEWS_COLOURS.tabText };

// The framed news list at the right of the main screen. It loads once when
// it is created, from the shared cache while that is fresh, and never reloads
// while it is shown. Feed texts are drawn as text only; "Read More" hands the
// link to the default browser.
export function NewsPanel() {
  const [activeTab, setActiveTab] = useState<Tab>("news");
  const [cached] = useState(() => fresh_news(Date.now()));
  const [newsItems, setNewsItems] = useState<NewsItem[]>(cached ?? []);
  const [loading, setLoading] = useState(cached === null);
  const [loadError, setLoadError] = useState<string | null>(null);

  // One load per panel, also when effects run twice in development.
  const loadStarted = useRef(cached !== null);
  useEffect(() => {
    if (loadStarted.current) return;
    loadStarted.current = true;
    void load_news().then((outcome) => {
      if ("error" in outcome) setLoadError(outcome.error);
      else setNewsItems(outcome.items);
      setLoading(false);
    });
  }, []);

  const tab = (id: Tab, label: string, className: string) => (
    <button
      type="button"
      className={`news-tab ${className}${activeTab === id ? " news-tab-active" : ""}`}
      style={{ color: NEWS_COLOURS.tabText }}
      onClick={() => setActiveTab(id)}
    >
      {label}
    </button>
  );

  return (
    <>
      <img className="news-frame" src="/Notes.png" alt="" draggable={false} />
      {tab("news", "News", "news-tab-news")}
      {tab("patchNotes", "Patch Notes", "news-tab-patch-notes")}
      <div className="news-list">
        {loading && <p className="news-status" style={statusStyle}>Loading...</p>}
        {!loading && loadError !== null && <p className="news-status" style={statusStyle}>{loadError}</p>}
        {!loading && loadError === null && newsItems.length === 0 && <p className="news-status" style={statusStyle}>No news available</p>}
        {!loading &&
          loadError === null &&
          newsItems.map((item, index) => (
            // Two items may share a link; the feed's order is their identity.
            <div className="news-item" key={index}>
              <div className="news-title" style={{ color: NEWS_COLOURS.title }}>{truncate_title(item.title)}</div>
              <div className="news-meta">
                <span className="news-date" style={{ color: NEWS_COLOURS.date }}>{format_news_date(item.date)}</span>
                <span className="news-read-more" style={{ color: NEWS_COLOURS.readMore }} onClick={() => void open_external_link(item.link)}>
                  &gt; Read More
                </span>
              </div>
              <hr className="news-separator" />
            </div>
          ))}
      </div>
    </>
  );
}
