import { useLangStore, type Language } from "./language";
import { textTables, type TextKey } from "./textTables";

export type TextParams = Record<string, string | number>;

/** Replaces each "{name}" literally, name by name in the caller's order. */
export function fillPlaceholders(text: string, params: TextParams): string {
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

function lookup(lang: Language, key: string): string | undefined {
  const table: Record<string, string> = textTables[lang];
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

/**
 * The text of a key in the current language, else in German, else the key
 * itself, so a wrong key shows up on screen instead of failing.
 */
export function translate(
  key: TextKey | (string & {}),
  params?: TextParams,
): string {
  const text =
    lookup(currentLanguage(), key) ?? lookup("de", key) ?? String(key);
  return params ? fillPlaceholders(text, params) : text;
}

/** The language in force; also the locale for every date and number shown. */
export function currentLanguage(): Language {
  return useLangStore.getState().lang;
}

/** For components: renders again whenever the language changes. */
export function useTranslate(): typeof translate {
  useLangStore((state) => state.lang);
  return translate;
}
