import { describe, expect, it } from "vitest";
import { supportedLanguages } from "./language";
import { textTables } from "./textTables";

type Key = keyof typeof textTables.de;
const german = Object.keys(textTables.de) as Key[];
const placeholders = (text: string) =>
  [...text.matchAll(/(?<!\{)\{(\w+)\}(?!\})/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  it.each(supportedLanguages)("%s holds the German keys in order", (lang) => {
    expect(Object.keys(textTables[lang])).toEqual(german);
  });

  it.each(supportedLanguages)("%s keeps each key's placeholders", (lang) => {
    const differing = german.filter(
      (key) =>
        placeholders(textTables[lang][key]).join() !==
        placeholders(textTables.de[key]).join(),
    );
    expect(differing).toEqual([]);
  });
});
