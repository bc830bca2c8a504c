// Settings fixed when the page is built (see build_settings.ts beside the
// Vite configuration).
declare const __ACCOUNT_API_BASE__: string;
declare const __NEWS_FEED_URL__: string;

// Base URL of the account service; the request paths are appended to it.
export const ACCOUNT_API_BASE: string = __ACCOUNT_API_BASE__;

// The RSS feed of the game's web site that the news panel lists.
export const NEWS_FEED_URL: string = __NEWS_FEED_URL__;
