import { undo } from "@codemirror/commands";
import type { EditorView } from "@codemirror/view";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Anchor } from "../documents/model";
import { useDocStore } from "../documents/store";
import { seedStore, TAB } from "../testing/editorHarness";
import { addAnchor, anchorsOf, removeAnchorWithText } from "./anchors";
import { Editor } from "./Editor";
import { storeAnchors, storeEdit } from "./references";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// Two references and an image anchor with its picture, between plain lines.
const DOC = ["top", "ref one", "middle", "ref two", "image text", "bottom"].join("\n");
const at = (text: string) => DOC.indexOf(text);
const ANCHORS: Anchor[] = [
  { id: "r1", from: at("ref one"), to: at("ref one") + 7, ref: { kind: "block", srcId: "b1", title: "One", rev: "1", base: "ref one" } },
  { id: "r2", from: at("ref two"), to: at("ref two") + 7, ref: { kind: "block", srcId: "b2", title: "Two", rev: "1", base: "ref two" } },
  { id: "i1", from: at("image text"), to: at("image text") + 10 },
];
const PICTURE = "data:image/png;base64,iVBORw0KGgo=";

let root: Root;
let host: HTMLDivElement;
let view: EditorView;

beforeEach(async () => {
  seedStore(
    [{ content: DOC, anchors: ANCHORS }],
    [
      { id: "b1", kind: "snippet", title: "One", content: "ref one", version: 1 },
      { id: "b2", kind: "snippet", title: "Two", content: "ref two", version: 1 },
    ],
    { [TAB]: { i1: PICTURE } },
  );
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const ignore = () => {};
  // Wired to the store as the main window wires it.
  await act(async () =>
    root.render(
      <Editor
        tabId={TAB}
        content={DOC}
        anchors={ANCHORS}
        wrap
        lineNumbers
        scheme={[]}
        placeholder=""
        onChange={(content, moved) => storeEdit(TAB, content, moved)}
        onAnchors={(anchors) => storeAnchors(TAB, anchors)}
        onReady={(v) => (view = v)}
        onTick={ignore}
      />,
    ),
  );
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const type = (from: number, to: number, insert: string) =>
  view.dispatch({ changes: { from, to, insert }, userEvent: "input.type" });
const lineEnd = (n: number) => view.state.doc.line(n).to;

// Each row: an edit, and the most store updates it may take (one for a key, whatever the anchors do).
const edits: [string, () => void, number][] = [
  ["a key above every anchor", () => type(lineEnd(1), lineEnd(1), "x"), 1],
  ["a key below every anchor", () => type(lineEnd(6), lineEnd(6), "y"), 1],
  ["a key between the anchors", () => type(lineEnd(3), lineEnd(3), "z"), 1],
  ["a new line at the top", () => type(0, 0, "\n"), 1],
  ["a line above the anchors deleted", () => type(0, lineEnd(1) + 1, ""), 1],
  ["two places at once", () => view.dispatch({ changes: [{ from: 0, insert: "a" }, { from: lineEnd(6), insert: "b" }], userEvent: "input.type" }), 1],
  // As many anchors after as before, but not the same ones: the picture goes with its anchor.
  ["the image text deleted while an anchor comes", () => {
    const image = anchorsOf(view.state).find((a) => a.id === "i1")!;
    view.dispatch({ changes: { from: image.from, to: image.to }, effects: addAnchor.of({ id: "n1", from: 0, to: 3 }) });
  }, 2],
  ["undone at once", () => undo(view), 3],
  ["a reference removed with its text", () => removeAnchorWithText(view, "r1"), 2],
  ["the image text removed with its picture", () => removeAnchorWithText(view, "i1"), 2],
  // The picture comes back with its anchor, in an update of its own.
  ["undone", () => undo(view), 3],
  ["undone again", () => undo(view), 3],
];

describe("the editor reporting to the store", () => {
  it("leaves the store holding the editor's text, anchors and pictures after every edit", () => {
    let updates = 0;
    const stop = useDocStore.subscribe(() => updates++);
    for (const [name, edit, most] of edits) {
      updates = 0;
      act(edit);
      const tab = useDocStore.getState().tabs.find((t) => t.id === TAB)!;
      const anchors = anchorsOf(view.state);
      expect({ name, content: tab.content, anchors: tab.anchors }).toEqual({
        name,
        content: view.state.doc.toString(),
        anchors,
      });
      const pictures = useDocStore.getState().images[TAB] ?? {};
      expect({ name, pictures: Object.keys(pictures) }).toEqual({
        name,
        pictures: anchors.some((a) => a.id === "i1") ? ["i1"] : [],
      });
      expect({ name, updates: Math.min(updates, most) }).toEqual({ name, updates });
    }
    stop();
  });
});
