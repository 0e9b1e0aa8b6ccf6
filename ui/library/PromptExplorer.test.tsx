import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { newTab, type Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { folderChain } from "../testing/deepTree";
import { useLangStore } from "../platform/texts";
import { firstLine, PromptExplorer } from "./PromptExplorer";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";
import { enterText } from "../testing/dom";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

function show(tabs: Tab[], canFile = true) {
  act(() => {
    useDocStore.setState({
      tabs,
      activeId: tabs[0]?.id ?? "",
      nodes: [{ id: "P", parentId: null, kind: "project", name: "Proj" }],
    });
    root.render(<PromptExplorer canFile={canFile} />);
  });
}
const titles = () =>
  [...host.querySelectorAll(".loose-title")].map((e) => e.textContent);

beforeEach(() => {
  useLangStore.setState({ lang: "en" });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const loose = (title: string, fields: Partial<Tab> = {}) =>
  newTab({ title, content: `${title} text`, ...fields });

describe("the explorer", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  it("lists loose prompts worth keeping, open ones first, then closed ones newest first", () => {
    show([
      loose("Closed old", { open: false, closedAt: 100 }),
      loose("Open one"),
      loose("Spaces only", { content: "  \n\t " }),
      loose("Filed", { nodeId: "n1" }),
      loose("Closed, no time", { open: false }),
      loose("Closed new", { open: false, closedAt: 200 }),
      loose("Anchor only", {
        content: "",
        anchors: [{ id: "i", from: 0, to: 0 }],
      }),
    ]);
    expect(titles()).toEqual([
      "Open one",
      "Anchor only",
      "Closed new",
      "Closed old",
      "Closed, no time",
    ]);
    expect(
      host.querySelector(".loose-row.closed .loose-title")?.textContent,
    ).toBe("Closed new");
  });

  it.each([
    [5, false],
    [6, true],
  ])("with %i loose prompts shows a search field: %s", (n, shown) => {
    show(Array.from({ length: n }, (_, i) => loose(`P${i}`)));
    expect(host.querySelector("input.search") !== null).toBe(shown);
  });

  it("searches titles and contents in lower case, and says when nothing matches", () => {
    show([
      ...Array.from({ length: 5 }, (_, i) => loose(`Note ${i}`)),
      loose("Other", { content: "Mentions the ALPHA plan" }),
    ]);
    const input = host.querySelector<HTMLInputElement>("input.search")!;
    const type = (text: string) =>
      act(() => enterText(input, text));
    type("  alpha ");
    expect(titles()).toEqual(["Other"]);
    type("note 3");
    expect(titles()).toEqual(["Note 3"]);
    type("nowhere");
    expect(host.textContent).toContain("No matches.");
  });

  it("offers filing only when it may", () => {
    show([loose("A")], false);
    expect(host.querySelector('[data-act="file"]')).toBeNull();
    show([loose("A")], true);
    expect(host.querySelector('[data-act="file"]')).not.toBeNull();
  });

  it("draws a few entries of a filing menu that offers a chain of 20,000 folders", () => {
    show([loose("A")]);
    act(() => useDocStore.setState({ nodes: folderChain(20_000) }));
    act(() => host.querySelector<HTMLElement>('[data-act="file"]')!.click());
    const entries = [
      ...host.querySelectorAll<HTMLElement>(
        '[data-menu="file-to"] [data-target]',
      ),
    ];
    expect(entries[0].textContent).toBe("◈ root");
    expect(entries.length).toBeLessThanOrEqual(80);
  });

  it.each([
    ["\n  \n  First words  \nmore", "First words"],
    ["", "–"],
    [" \n ", "–"],
    ["x".repeat(120), "x".repeat(90)],
  ])("shows the first line of %j as %j", (content, line) => {
    expect(firstLine(content)).toBe(line);
  });
});
