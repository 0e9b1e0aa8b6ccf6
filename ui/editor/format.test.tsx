import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useLangStore } from "../platform/texts";
import {
  mountEditor,
  seedStore,
  unmountEditors,
} from "../testing/editorHarness";
import { EditorToolbar } from "./EditorToolbar";
import { applyFormat, canFormat, shortcutLabel } from "./format";
import type { FormatKind } from "./markdownFormat";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// Line 2 is a locked reference, line 4 holds image text in its middle.
const doc = "plain line\nLOCKED BLOCK\nafter\nsee IMG here";
const anchors = [
  {
    id: "r",
    from: 11,
    to: 23,
    ref: {
      kind: "block" as const,
      srcId: "b",
      title: "B",
      rev: "1",
      base: "LOCKED BLOCK",
    },
  },
  { id: "i", from: 34, to: 37 },
];

beforeEach(() => seedStore([{ content: doc, anchors }]));
afterEach(unmountEditors);

describe("formatting beside anchors", () => {
  it.each<[string, number, number, FormatKind, boolean]>([
    ["bold in plain text", 0, 5, "bold", true],
    ["bold inside the reference", 13, 16, "bold", false],
    ["a cursor inside the reference", 14, 14, "h1", false],
    ["a heading on the line above the reference", 3, 3, "h1", true],
    ["a heading on the line below it", 26, 26, "h2", true],
    ["bold next to image text on its line", 30, 33, "bold", true],
    ["a quote of the image text's line", 30, 30, "quote", false],
    ["bold over the image text", 33, 38, "bold", false],
    ["a list over lines that include the reference", 0, 25, "ul", false],
  ])("%s: %s", (_, from, to, kind, allowed) => {
    const view = mountEditor(doc, anchors);
    view.dispatch({ selection: { anchor: from, head: to } });
    expect(canFormat(view, kind)).toBe(allowed);
    expect(applyFormat(view, kind)).toBe(allowed);
    expect(view.state.doc.toString() !== doc).toBe(allowed);
  });

  it.each<[FormatKind, boolean, string]>([
    ["bold", true, "Strg+Alt+B"],
    ["h2", false, "Ctrl+Alt+2"],
    ["ul", false, ""],
  ])("labels the keys of %s (German %s)", (kind, german, want) => {
    expect(shortcutLabel(kind, german)).toBe(want);
  });
});

describe("the editor bar", () => {
  async function render(from: number, to: number) {
    const view = mountEditor(doc, anchors);
    view.dispatch({ selection: { anchor: from, head: to } });
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const none = () => {};
    await act(async () =>
      root.render(
        <EditorToolbar
          view={view}
          onSaveBlock={none}
          onSaveTemplate={none}
          onMakeVar={none}
          onAi={none}
          hasPrompt
          onSavePrompt={none}
          tabs={[]}
          onPickTab={none}
        />,
      ),
    );
    const groups = [...host.querySelectorAll("[data-group]")].map((g) =>
      g.getAttribute("data-group"),
    );
    const acts = [
      ...host.querySelectorAll<HTMLButtonElement>("[data-act]"),
    ].map((b) => b.dataset.act);
    const bold = host.querySelector<HTMLButtonElement>('[data-fmt="bold"]')!;
    act(() => root.unmount());
    host.remove();
    return { groups, acts, bold };
  }

  beforeEach(() => useLangStore.setState({ lang: "en" }));

  it.each([
    [
      "inside a reference",
      13,
      15,
      ["history", "format", "speech"],
      ["undo", "redo", "mic"],
    ],
    [
      "with a selection",
      0,
      5,
      ["history", "format", "selection", "ai", "speech"],
      ["undo", "redo", "saveBlock", "saveTemplate", "makeVar", "ai", "mic"],
    ],
    [
      "with a selection over image text",
      33,
      38,
      ["history", "format", "selection", "ai", "speech"],
      ["undo", "redo", "saveBlock", "saveTemplate", "ai", "mic"],
    ],
    [
      "with a cursor",
      2,
      2,
      ["history", "format", "prompt", "ai", "speech"],
      ["undo", "redo", "promptMenu", "tabRef", "ai", "mic"],
    ],
  ])("%s shows its groups", async (_, from, to, groups, acts) => {
    const got = await render(from, to);
    expect(got.groups).toEqual(groups);
    expect(got.acts).toEqual(acts);
  });

  it("disables formatting inside a reference with the locked tooltip", async () => {
    const inside = await render(13, 15);
    expect(inside.bold.disabled).toBe(true);
    expect(inside.bold.title).toMatch(
      /^Bold – Not editable inside linked blocks/,
    );
    const outside = await render(0, 5);
    expect([outside.bold.disabled, outside.bold.title]).toEqual([
      false,
      "Bold (Ctrl+Alt+B)",
    ]);
  });
});
