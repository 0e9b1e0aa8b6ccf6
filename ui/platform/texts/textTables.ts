import de from "./tables/de.ts?table-text";
import en from "./tables/en.ts?table-text";
import es from "./tables/es.ts?table-text";
import fr from "./tables/fr.ts?table-text";
import it from "./tables/it.ts?table-text";
import type { de as german } from "./tables/de";
import type { Language } from "./language";

export type TextKey = keyof typeof german;
export type TextTable = Record<TextKey, string>;

const texts: Record<Language, string> = { de, en, fr, es, it };
const parsed: Partial<Record<Language, TextTable>> = {};

/** Each table is parsed the first time it is read: a start reads its own language's only. */
export const textTables = Object.defineProperties(
  {} as Record<Language, TextTable>,
  Object.fromEntries(
    Object.entries(texts).map(([lang, text]) => [
      lang,
      {
        enumerable: true,
        get: () => (parsed[lang as Language] ??= JSON.parse(text) as TextTable),
      },
    ]),
  ),
);
