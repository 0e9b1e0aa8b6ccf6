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

/**
 * One text of a table. A table not parsed yet stays so: the text is read out of its JSON, where a key stands
 * quoted and followed by ":" (inside a value its quotes would be escaped).
 */
export function tableText(lang: Language, key: TextKey): string | undefined {
  const table = parsed[lang];
  if (table) return table[key];
  const text = texts[lang];
  const mark = `${JSON.stringify(key)}:`;
  const at = text.indexOf(mark);
  if (at < 0) return undefined;
  const start = at + mark.length;
  let end = start + 1;
  while (end < text.length && text[end] !== '"') end += text[end] === "\\" ? 2 : 1;
  return JSON.parse(text.slice(start, end + 1)) as string;
}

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
