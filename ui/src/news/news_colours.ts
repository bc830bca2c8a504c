// The news panel's text colours, in one place for the panel to draw with.
export const NEWS_COLOURS = {
  title: "#f2e1b6",
  date: "#d1cbbc",
  readMore: "#ededed",
  // the two tabs and the status lines
  tabText: "#ffffff",
} as const;
