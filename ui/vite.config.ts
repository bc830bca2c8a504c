import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is embedded into the launcher: every path is absolute from the
// page origin's root, and the development server answers on port 1420.
export default defineConfig({
  plugins: [react()],
  base: "/",
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2021" },
});
