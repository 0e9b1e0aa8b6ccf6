import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useLangStore } from "../platform/texts";
import { isOpenTab, isWorthKeeping, newId, newTab, shownTitle, type Tab } from "./model";

beforeEach(() => useLangStore.setState({ lang: "en" }));

describe("newTab", () => {
  it("fills the defaults in the language of the moment", () => {
    useLangStore.setState({ lang: "de" });
    const tab = newTab();
    expect(tab).toEqual({
      id: tab.id,
      title: "Unbenannt",
      content: "",
      vars: {},
      anchors: [],
    });
    expect(tab.id).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("lays given fields over the defaults, skipping unset ones", () => {
    const tab = newTab({ id: "t1", content: "x", title: undefined });
    expect(tab).toMatchObject({ id: "t1", content: "x", title: "Untitled" });
  });

  it("makes a fresh id unless one is given", () => {
    expect(newTab({ id: undefined }).id).not.toBe(newTab().id);
    expect(newId()).not.toBe(newId());
  });
});

describe("tab predicates", () => {
  const base: Tab = { id: "t", title: "", content: "", vars: {}, anchors: [] };
  it.each<[string, Partial<Tab>, boolean]>([
    ["an empty loose tab", {}, false],
    ["blank text only", { content: " \n\t" }, false],
    ["text", { content: "x" }, true],
    ["an anchor", { anchors: [{ id: "a", from: 0, to: 1 }] }, true],
    ["a file in the tree", { nodeId: "n" }, true],
  ])("%s is worth keeping: %s", (_, fields, expected) => {
    expect(isWorthKeeping({ ...base, ...fields })).toBe(expected);
  });

  it.each<[boolean | undefined, boolean]>([
    [undefined, true],
    [true, true],
    [false, false],
  ])("open %s counts as open: %s", (open, expected) => {
    expect(isOpenTab({ open })).toBe(expected);
  });
});

describe("shownTitle", () => {
  afterEach(() => useLangStore.setState({ lang: "en" }));

  it.each([
    ["en", "Unbenannt", "Untitled"],
    ["en", "Sans titre", "Untitled"],
    ["en", "Untitled", "Untitled"],
    ["de", "Untitled", "Unbenannt"],
    ["it", "Sin título", "Senza titolo"],
    ["de", "Meeting notes", "Meeting notes"],
    ["de", "Untitled draft", "Untitled draft"],
  ] as const)("in %s shows %j as %j", (lang, stored, shown) => {
    useLangStore.setState({ lang });
    expect(shownTitle(stored)).toBe(shown);
  });
});
