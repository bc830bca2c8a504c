/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { account_api_base_of, news_feed_url_of } from "./build_settings.ts";

// The page is embedded into the launcher: every path is absolute from the
// page origin's root, and the development server answers on port 1420.
export default defineConfig({
  plugins: [react()],
  base: "/",
  clearScreen: false,
  define: {
    __ACCOUNT_API_BASE__: JSON.stringify(account_api_base_of(process.env)),
    __NEWS_FEED_URL__: JSON.stringify(news_feed_url_of(process.env)),
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2021" },
  // Page logic runs under Node; a test file that draws components names the
  // happy-dom environment itself.
  // Time limits are hang guards: a loaded two-core machine takes many times
  // as long as a quiet one for the tests that start loopback servers.
  test: {
    include: ["src/**/*.test.{ts,tsx}", "*.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
