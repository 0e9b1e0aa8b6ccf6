// The starter packs: ready-made blocks, templates and example prompts in each interface language.
import type { StarterPack, StarterPackId } from "../documents/starter";
import type { Language } from "../platform/texts/language";
import { de } from "./de";
import { en } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { it } from "./it";
import type { PackText } from "./text";

export type { PackText } from "./text";

export type StarterContent = Omit<StarterPack, "origins">;

import { starterPackIds } from "./source";

export { starterPackIds };

const SNIPPETS = 8;

const texts: Record<Language, Record<StarterPackId, PackText>> = {
  de,
  en,
  fr,
  es,
  it,
};

function withKinds(pack: PackText): StarterContent {
  return {
    folder: pack.folder,
    blocks: pack.blocks.map((b, i) => ({
      kind: i < SNIPPETS ? "snippet" : "template",
      title: b.title,
      content: b.content,
    })),
    prompts: pack.prompts.map((p) => ({ title: p.title, content: p.content })),
  };
}

export const starterPacks = Object.fromEntries(
  Object.entries(texts).map(([lang, packs]) => [
    lang,
    Object.fromEntries(starterPackIds.map((id) => [id, withKinds(packs[id])])),
  ]),
) as Record<Language, Record<StarterPackId, StarterContent>>;

export function getStarterPack(
  id: StarterPackId,
  lang: Language,
): StarterContent {
  return starterPacks[lang][id];
}

/** The title part of a block's origin: folded to a-z and 0-9 with "-" between words. */
export function starterSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/ä/g, "ae")
    .replace(/ö/g, "oe")
    .replace(/ü/g, "ue")
    .replace(/ß/g, "ss")
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return slug || "baustein";
}

/**
 * The origin of each block in order, the same in every installation, so that the same starter block
 * held by two users is recognised as one.
 */
export function starterOrigins(id: StarterPackId, lang: Language): string[] {
  return originsOf(
    id,
    lang,
    getStarterPack(id, lang).blocks.map((b) => b.title),
  );
}

export function originsOf(
  id: StarterPackId,
  lang: Language,
  titles: string[],
): string[] {
  const taken = new Set<string>();
  return titles.map((title) => {
    let slug = starterSlug(title);
    while (taken.has(slug)) slug += "-2";
    taken.add(slug);
    return `vl-${id}-${lang}-${slug}`;
  });
}

/** A pack as the document store takes it, or null for one there is not. */
export function packWithOrigins(
  id: StarterPackId,
  lang: Language,
): StarterPack | null {
  return starterPacks[lang]?.[id]
    ? { ...getStarterPack(id, lang), origins: starterOrigins(id, lang) }
    : null;
}
