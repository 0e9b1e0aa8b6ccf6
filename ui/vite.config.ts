import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));
// The update host is the build setting the native side uses: the same variable, the same default.
const updateHost =
  process.env.VELLICOR_UPDATE_HOST ||
  readFileSync(
    new URL("../config/update_host.txt", import.meta.url),
    "utf8",
  ).trim();

export default defineConfig({
  root,
  plugins: [react()],
  define: { __VELLICOR_UPDATE_HOST__: JSON.stringify(updateHost) },
  // The page is served from the application's own scheme at its root.
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    // No inline scripts or data-URL modules: the security policy admits scripts by file only.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
  },
});
