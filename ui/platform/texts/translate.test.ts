import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useLangStore } from "./language";
import { textTables } from "./textTables";
import { fillPlaceholders, translate } from "./translate";

type Table = Record<string, string>;
const tables = textTables as unknown as Record<string, Table>;
const probe = ["test.onlyFr", "test.onlyDe", "test.emptyFr"];

describe("translate", () => {
  beforeEach(() => {
    tables.fr["test.onlyFr"] = "français";
    tables.de["test.onlyFr"] = "deutsch";
    tables.de["test.onlyDe"] = "nur deutsch";
    tables.fr["test.emptyFr"] = "";
    tables.de["test.emptyFr"] = "nicht leer";
    useLangStore.setState({ lang: "fr" });
  });
  afterEach(() => {
    for (const table of Object.values(tables)) {
      for (const key of probe) delete table[key];
    }
    useLangStore.setState({ lang: "en" });
  });

  it.each([
    ["the current language first", "test.onlyFr", "français"],
    ["German when the current language lacks it", "test.onlyDe", "nur deutsch"],
    ["an empty entry as present", "test.emptyFr", ""],
    ["the key itself when no table has it", "no.such.key", "no.such.key"],
    ["the key for names the tables inherit", "constructor", "constructor"],
  ])("takes %s", (_, key, expected) => {
    expect(translate(key)).toBe(expected);
  });

  it("follows a language change at the next call", () => {
    expect(translate("common.untitled")).toBe("Sans titre");
    useLangStore.setState({ lang: "de" });
    expect(translate("common.untitled")).toBe("Unbenannt");
  });
});

describe("placeholders", () => {
  beforeEach(() => useLangStore.setState({ lang: "en" }));

  it("fills a table text, numbers in plain decimals", () => {
    expect(translate("hist.lines", { n: 0 })).toBe("0 lines");
    expect(translate("hist.lines", { n: 12345 })).toBe("12345 lines");
    expect(translate("menu.titleUpdate", { version: "1.6.0" })).toBe(
      "Menu – update 1.6.0 available",
    );
  });

  it.each([
    ["every occurrence", "{n} of {n}", { n: 3 }, "3 of 3"],
    ["missing parameters as written", "{a} and {b}", { a: 1 }, "1 and {b}"],
    ["unmentioned parameters ignored", "plain", { x: "y" }, "plain"],
    ["no pattern syntax in names", "{a.b} {ab}", { "a.b": 1 }, "1 {ab}"],
    ["the variable notation kept", "use {{name}}", { n: 1 }, "use {{name}}"],
    ["the variable notation under its name", "{{name}}", { name: 1 }, "{1}"],
    ["a value searched by the names after it", "{a}", { a: "{n}", n: 5 }, "5"],
    ["a value unsearched by earlier names", "{a}", { n: 5, a: "{n}" }, "{n}"],
    ["a value unsearched by its own name", "{a}", { a: "{a}{a}" }, "{a}{a}"],
  ])("handles %s", (_, text, params, expected) => {
    expect(fillPlaceholders(text, params)).toBe(expected);
  });
});
