// The names other parts of the program and its documents call things by: each is declared where it
// belongs, and the older names it replaced are gone from the sources.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const ROOT = join(import.meta.dirname, "../../");
const read = (file: string) => readFileSync(join(ROOT, file), "utf8");

const DECLARED: [name: string, file: string, declaration: RegExp][] = [
  [
    "isStarterDone",
    "ui/documents/starter.ts",
    /export function isStarterDone\(/,
  ],
  ["seedItems", "ui/documents/seed.ts", /export function seedItems\(/],
  [
    "AiSettingsTab",
    "ui/ai/AiSettingsTab.tsx",
    /export function AiSettingsTab\(/,
  ],
  [
    "dictationInsertion",
    "ui/dictation/settings.ts",
    /export function dictationInsertion\(/,
  ],
  ["startSync", "ui/sync/store.ts", /export function startSync\(/],
  ["DiffView", "ui/share/DiffView.tsx", /export function DiffView\(/],
  [
    "QuickSettingsTab",
    "ui/quick/QuickSettingsTab.tsx",
    /export function QuickSettingsTab\(/,
  ],
  [
    "QuickConfigureResult",
    "src/quick/quick_access.h",
    /struct QuickConfigureResult \{/,
  ],
  [
    "team_root_dir",
    "src/team/team_folder.cpp",
    /^ConfinedDir team_root_dir\(/m,
  ],
  [
    "whisper_encode_window",
    "engine/families/whisper/whisper.h",
    /auralith_status whisper_encode_window\(/,
  ],
  [
    "token_compression_ratio",
    "engine/families/whisper/whisper.h",
    /float token_compression_ratio\(/,
  ],
  [
    "record_block0_stage",
    "engine/common/blocks/conformer.h",
    /void record_block0_stage\(/,
  ],
  [
    "dump_block_stage",
    "engine/common/blocks/conformer.h",
    /void dump_block_stage\(/,
  ],
];

// A record's `compression_ratio` field keeps its name; only the function was renamed.
const REPLACED = [
  "starterDone",
  "seedLibrary",
  "ConfigureResult",
  "open_root",
  "whisper_encode",
  "capture_block0_hook",
  "collect_block_tensors_hook",
];

function sources(dir: string): string[] {
  return readdirSync(join(ROOT, dir), { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && /\.(ts|tsx|mjs|cpp|h)$/.test(e.name))
    .map((e) => join(e.parentPath, e.name));
}

describe("names", () => {
  it.each(DECLARED)("%s is declared in %s", (_, file, declaration) => {
    expect(read(file)).toMatch(declaration);
  });

  it("the names they replaced appear nowhere in the sources", () => {
    const word = new RegExp(`\\b(${REPLACED.join("|")})\\b`);
    const left = ["ui", "src", "engine", "tests"]
      .flatMap(sources)
      .filter((path) => path !== import.meta.filename)
      .filter((path) => word.test(readFileSync(path, "utf8")))
      .map((path) => path.slice(ROOT.length));
    expect(left).toEqual([]);
  });
});
