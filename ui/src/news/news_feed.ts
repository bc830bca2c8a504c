// The news feed's text as the panel lists it. The feed is outside text: every
// value is read as text content and later drawn as text, never as markup.

export type NewsItem = {
  title: string;
  // the item's pubDate as the feed sent it
  date: string;
  link: string;
};

// The text of the first descendant element called `name`; empty when there is none.
function text_of_first(item: Element, name: string): string {
  return item.getElementsByTagName(name)[0]?.textContent ?? "";
}

// Every `item` of an RSS document, in document order, that has both a title
// and a link. A text that is no feed (an HTML error page, a broken document)
// has no items.
export function parse_news_feed(text: string): NewsItem[] {
  const document = new DOMParser().parseFromString(text, "text/xml");
  const items: NewsItem[] = [];
  for (const item of Array.from(document.getElementsByTagName("item"))) {
    const title = text_of_first(item, "title");
    const link = text_of_first(item, "link");
    if (title !== "" && link !== "") items.push({ title, date: text_of_first(item, "pubDate"), link });
  }
  return items;
}
