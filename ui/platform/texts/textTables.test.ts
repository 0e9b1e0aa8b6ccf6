import { describe, expect, it } from "vitest";
import { de } from "./tables/de";
import { en } from "./tables/en";
import { es } from "./tables/es";
import { fr } from "./tables/fr";
import { it as italian } from "./tables/it";
import deText from "./tables/de.ts?table-text";
import esText from "./tables/es.ts?table-text";
import { tableText, textTables } from "./textTables";

const eager = { de, en, fr, es, it: italian };

describe("text tables read from their text", () => {
  // Before anything parses the Spanish table: every text read out of the JSON, escapes and all.
  it("read one text out of a table not parsed yet", () => {
    const whole = JSON.parse(esText) as Record<string, string>;
    const read = Object.keys(whole).filter((key) => tableText("es", key as never) !== whole[key]);
    expect(read).toEqual([]);
    // Escaped in the JSON text, so the reading has met escapes.
    expect(Object.values(whole).some((v) => v.includes("\n"))).toBe(true);
    expect(tableText("es", "no.such.key" as never)).toBeUndefined();
  });

  it("carry each table as JSON text", () => {
    expect(typeof deText).toBe("string");
    expect(JSON.parse(deText)).toEqual(de);
  });

  it.each(Object.keys(eager) as (keyof typeof eager)[])(
    "%s equals the table it was made from, key order included",
    (lang) => {
      expect(Object.entries(textTables[lang])).toEqual(Object.entries(eager[lang]));
    },
  );

  it("parse a table once and list every language", () => {
    expect(textTables.en).toBe(textTables.en);
    expect(Object.keys(textTables).sort()).toEqual(Object.keys(eager).sort());
  });
});
