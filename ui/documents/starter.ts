import type { Language } from "../texts";
import type { LibraryItemKind } from "./model";

export const STARTER_KEY = "vl.starter";

export type StarterPackId = "dev" | "marketing" | "support";

export interface StarterPack {
  folder: string;
  blocks: { kind: LibraryItemKind; title: string; content: string }[];
  prompts: { title: string; content: string }[];
  /** One per block, in the same order. */
  origins: string[];
}

/** Unreadable storage counts as done, so the choice is never forced on the user. */
export function isStarterDone(): boolean {
  try {
    return localStorage.getItem(STARTER_KEY) === "done";
  } catch {
    return true;
  }
}

export function markStarterDone(): void {
  try {
    localStorage.setItem(STARTER_KEY, "done");
  } catch {
    // The choice is then offered again only if the state file is lost too.
  }
}

type PackSource = (id: StarterPackId, lang: Language) => StarterPack | null;

// The packs' texts come with the starter content; until it registers its
// source every pack counts as unavailable.
let packSource: PackSource = () => null;

export function registerStarterPacks(source: PackSource): void {
  packSource = source;
}

export function starterPack(
  id: StarterPackId,
  lang: Language,
): StarterPack | null {
  return packSource(id, lang);
}
