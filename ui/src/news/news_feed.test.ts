// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { parse_news_feed } from "./news_feed";

const feed = (items: string) =>
  `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel>
  <title>Quorvale - News</title><link>https://quorvale.test/updates</link>
  ${items}
</channel></rss>`;

const item = (parts: { title?: string; link?: string; date?: string }) =>
  "<item>" +
  (parts.title !== undefined ? `<title>${parts.title}</title>` : "") +
  (parts.link !== undefined ? `<link>${parts.link}</link>` : "") +
  (parts.date !== undefined ? `<pubDate>${parts.date}</pubDate>` : "") +
  "<category>News</category></item>";

const DATE = "Sun, 14 Dec 2025 15:05:00 GMT";

describe("parse_news_feed", () => {
  it("lists the items in feed order with title, pubDate and link; the channel's own title is no item", () => {
    const text = feed(
      item({ title: "Patch 1.1.0", link: "https://quorvale.test/a", date: DATE }) +
        item({ title: "Winter Festival", link: "https://quorvale.test/b", date: "Thu, 11 Dec 2025 18:00:00 GMT" }),
    );
    expect(parse_news_feed(text)).toEqual([
      { title: "Patch 1.1.0", date: DATE, link: "https://quorvale.test/a" },
      { title: "Winter Festival", date: "Thu, 11 Dec 2025 18:00:00 GMT", link: "https://quorvale.test/b" },
    ]);
  });

  it.each([
    ["without a link is left out", { title: "No link", date: DATE }, []],
    ["without a title is left out", { link: "https://quorvale.test/c", date: DATE }, []],
    ["with an empty title is left out", { title: "", link: "https://quorvale.test/c" }, []],
    ["without a pubDate is kept with an empty date", { title: "Undated", link: "https://quorvale.test/d" }, [{ title: "Undated", date: "", link: "https://quorvale.test/d" }]],
    [
      "with escaped markup in its title keeps the markup as text",
      { title: "&lt;b&gt;Bold&lt;/b&gt; &amp; &lt;img src=x onerror=alert(1)&gt;", link: "https://quorvale.test/e" },
      [{ title: "<b>Bold</b> & <img src=x onerror=alert(1)>", date: "", link: "https://quorvale.test/e" }],
    ],
  ])("an item %s", (_, parts, items) => {
    expect(parse_news_feed(feed(item(parts)))).toEqual(items);
  });

  it("keeps two items with the same link", () => {
    const text = feed(item({ title: "Once", link: "https://quorvale.test/same" }) + item({ title: "Twice", link: "https://quorvale.test/same" }));
    expect(parse_news_feed(text).map((entry) => entry.title)).toEqual(["Once", "Twice"]);
  });

  it("takes the first element of each name inside the item", () => {
    const text = feed(`<item><title>First</title><title>Second</title><link>https://quorvale.test/1</link><link>https://quorvale.test/2</link></item>`);
    expect(parse_news_feed(text)).toEqual([{ title: "First", date: "", link: "https://quorvale.test/1" }]);
  });

  it.each([
    ["an HTML error page", "<!DOCTYPE html><html><head><title>500</title></head><body><h1>Internal Server Error</h1></body></html>"],
    ["a body that is not XML", '{"error": "feed generator crashed"} <- not a feed'],
    ["an empty body", ""],
    ["a feed without items", feed("")],
  ])("%s has no items", (_, text) => {
    expect(parse_news_feed(text)).toEqual([]);
  });
});
