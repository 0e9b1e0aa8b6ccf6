import type { Language } from "../platform/texts";

// English and German are always read; French, Spanish and Italian join with their interface.
const EXTRA: Partial<Record<Language, string>> = {
  fr: "fra",
  es: "spa",
  it: "ita",
};

/** The OCR language codes read for an interface language. */
export function ocrLanguages(lang: string): string[] {
  const extra = EXTRA[lang as Language];
  return extra ? ["eng", "deu", extra] : ["eng", "deu"];
}
