import { describe, expect, it } from "vitest";
import { collectQuickItems, searchQuickItems, type QuickItem } from "./items";
import { useLangStore } from "../platform/texts";

const block = (id: string, title: string, content = ""): QuickItem => ({ id, kind: "block", title, content, vars: {} });
const prompt = (id: string, title: string, content: string): QuickItem => ({ id, kind: "prompt", title, content, vars: {} });
const titles = (items: QuickItem[]) => items.map((i) => i.title);

describe("searchQuickItems", () => {
  const items = [
    prompt("p1", "Weekly report", "Summarise the mail threads of the week"),
    block("b1", "Send mail", "Write to {{who}}"),
    block("b2", "Mailing list", "Announce to the list"),
    block("b3", "Unrelated", "nothing here"),
  ];

  it("ranks a title start over a title part over the content", () => {
    expect(titles(searchQuickItems(items, "mail"))).toEqual(["Mailing list", "Send mail", "Weekly report"]);
  });

  it("needs every word and sums their scores", () => {
    expect(titles(searchQuickItems(items, "mail write"))).toEqual(["Send mail"]);
    expect(titles(searchQuickItems(items, "  WEEKLY   mail "))).toEqual(["Weekly report"]);
    expect(searchQuickItems(items, "mail zebra")).toEqual([]);
  });

  it("keeps the list's order for equal scores and returns everything for a blank query", () => {
    const same = [block("a", "Alpha note", "x"), block("b", "Beta note", "y"), block("c", "Gamma note", "z")];
    expect(titles(searchQuickItems(same, "note"))).toEqual(["Alpha note", "Beta note", "Gamma note"]);
    expect(searchQuickItems(items, "   ")).toBe(items);
  });
});

describe("collectQuickItems", () => {
  it("lists blocks and templates (by their kind) before prompts, skips blank and malformed entries, titles empty tabs with …", () => {
    const state = {
      tabs: [
        { id: "t1", title: "", content: "Hello {{x}}", vars: { x: "1", y: 2 } },
        { id: "t2", title: "Blank", content: "  \n\t" },
        { id: 3, title: "Bad id", content: "text" },
        "not a tab",
      ],
      library: [
        { id: "b1", kind: "snippet", title: "Greeting", content: "Hi" },
        { id: "b2", title: 7, content: "x" },
        null,
        { id: "b3", kind: "template", title: "Find the bug", content: "Find the bug in {{code}}" },
      ],
    };
    expect(collectQuickItems(state)).toEqual([
      { id: "b1", kind: "block", title: "Greeting", content: "Hi", vars: {} },
      { id: "b3", kind: "template", title: "Find the bug", content: "Find the bug in {{code}}", vars: {} },
      { id: "t1", kind: "prompt", title: "…", content: "Hello {{x}}", vars: { x: "1" } },
    ]);
  });

  it.each([undefined, null, "state", [], { tabs: "x", library: {} }])("gives nothing for %j", (state) => {
    expect(collectQuickItems(state)).toEqual([]);
  });
});

describe("collectQuickItems titles", () => {
  it("shows a stored default title in the language in force", () => {
    useLangStore.setState({ lang: "en" });
    const state = { tabs: [{ id: "t1", title: "Unbenannt", content: "x" }, { id: "t2", title: "Notes", content: "y" }] };
    expect(collectQuickItems(state).map((i) => i.title)).toEqual(["Untitled", "Notes"]);
  });
});
