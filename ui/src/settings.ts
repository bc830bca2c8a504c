// Settings fixed when the page is built (see build_settings.ts beside the
// Vite configuration).
declare const __ACCOUNT_API_BASE__: string;

// Base URL of the account service; the request paths are appended to it.
export const ACCOUNT_API_BASE: string = __ACCOUNT_API_BASE__;
