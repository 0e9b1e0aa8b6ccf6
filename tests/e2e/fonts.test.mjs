// Every character of the text tables and starter packs has a font on this machine that draws it, so no
// label shows an empty box (fontconfig is what the web view's fallback asks, too).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

// The text tables and the starter packs, each in its own folder.
const TEXTS = ["../../ui/platform/texts/", "../../ui/starter/"].map((dir) => new URL(dir, import.meta.url).pathname);

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith(".ts") && !e.name.includes(".test.") ? [join(dir, e.name)] : [],
  );
}

describe("fonts", () => {
  it("draw every character of the five text tables and the starter packs", () => {
    const chars = new Set();
    for (const file of TEXTS.flatMap(sources)) for (const c of readFileSync(file, "utf8")) if (c.codePointAt(0) > 0x7f) chars.add(c);
    const missing = [...chars].filter(
      (c) => execFileSync("fc-list", [`:charset=${c.codePointAt(0).toString(16)}`, "family"], { encoding: "utf8" }).trim() === "",
    );
    assert.deepEqual(
      missing.map((c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}`),
      [],
    );
  });
});
