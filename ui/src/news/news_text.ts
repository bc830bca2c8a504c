// How a news item's title and date are shown.

export const NEWS_TITLE_LIMIT = 30;

// Counted in UTF-16 code units, as the page's strings are.
export function truncate_title(text: string, limit = NEWS_TITLE_LIMIT): string {
  return text.length > limit ? `${text.slice(0, limit)}...` : text;
}

// A pubDate in the user's locale and the machine's time zone: the locale's
// date, a space, and the time on a 12-hour clock without a leading zero
// ("12/14/2025 3:05 PM" in English (United States) and UTC). A text the date
// parser cannot read is shown as it came. `locale` and `timeZone` default to
// the user's; tests fix them.
export function format_news_date(text: string, locale?: string, timeZone?: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const day = date.toLocaleDateString(locale, { timeZone });
  const time = date.toLocaleTimeString(locale, { timeZone, hour: "numeric", minute: "2-digit", hour12: true });
  return `${day} ${time}`;
}
