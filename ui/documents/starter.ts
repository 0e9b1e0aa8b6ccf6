import type { Language } from "../platform/texts";
import { defineSetting } from "../platform/settings";
import type { LibraryItemKind } from "./model";

/** Unreadable storage counts as done, so the choice is never forced on the user. */
const starterSetting = defineSetting<boolean>("starter", {
  parse: (stored) => stored === "done",
  format: (done) => (done ? "done" : ""),
  unreadable: () => true,
});

export type StarterPackId = "dev" | "marketing" | "support";

export interface StarterPack {
  folder: string;
  blocks: { kind: LibraryItemKind; title: string; content: string }[];
  prompts: { title: string; content: string }[];
  /** One per block, in the same order. */
  origins: string[];
}

export function isStarterDone(): boolean {
  return starterSetting.read();
}

/** A failed write offers the choice again only if the state file is lost too. */
export function markStarterDone(): void {
  starterSetting.write(true);
}

type PackSource = (
  id: StarterPackId,
  lang: Language,
) => Promise<StarterPack | null>;

// The packs' texts come with the starter content, loaded when a pack is chosen; until it registers its
// source every pack counts as unavailable.
let packSource: PackSource = () => Promise.resolve(null);

export function registerStarterPacks(source: PackSource): void {
  packSource = source;
}

export function starterPack(
  id: StarterPackId,
  lang: Language,
): Promise<StarterPack | null> {
  return packSource(id, lang);
}
