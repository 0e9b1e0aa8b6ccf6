import type { EditorView } from "@codemirror/view";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Anchor } from "../documents/model";
import { useDocStore } from "../documents/store";
import { anchorsOf } from "../editor/anchors";
import {
  mountEditor,
  seedStore,
  TAB,
  unmountEditors,
} from "../testing/editorHarness";
import {
  insertImageWithText,
  OCR_FAILED,
  OCR_NO_TEXT,
  OCR_PLACEHOLDER,
  type OcrSteps,
} from "./insert";

const PIC = "data:image/webp;base64,UklGRg==";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Steps whose results the test hands out, one recognition per image in order of the paste. */
function scriptedSteps(picture: Promise<string> = Promise.resolve(PIC)) {
  const reads: ReturnType<typeof deferred<string>>[] = [];
  const steps: OcrSteps = {
    shrink: () => picture,
    recognize: () => {
      const d = deferred<string>();
      reads.push(d);
      return d.promise;
    },
  };
  return { steps, reads };
}

const image = () => new File(["png"], "shot.png", { type: "image/png" });
const text = (view: EditorView) => view.state.doc.toString();
const imageAnchors = (view: EditorView) =>
  anchorsOf(view.state).map((a) => view.state.sliceDoc(a.from, a.to));
const storedTab = () => useDocStore.getState().tabs.find((t) => t.id === TAB)!;

let counts: number[];
let running: number;
const onCount = (d: number) => counts.push((running += d));

beforeEach(() => {
  seedStore([{}]);
  counts = [];
  running = 0;
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  unmountEditors();
  vi.restoreAllMocks();
});

describe("placing the placeholder", () => {
  it.each<[string, string, { anchor: number; head?: number }, string]>([
    [
      "in the middle of a line: on a new line",
      "abcdef",
      { anchor: 3 },
      `abc\n${OCR_PLACEHOLDER}\ndef`,
    ],
    [
      "at the start of a line: no empty line",
      "ab\ncd",
      { anchor: 3 },
      `ab\n${OCR_PLACEHOLDER}\ncd`,
    ],
    ["in an empty prompt", "", { anchor: 0 }, `${OCR_PLACEHOLDER}\n`],
    [
      "over a selection: replaces it",
      "keep DROP keep",
      { anchor: 5, head: 9 },
      `keep \n${OCR_PLACEHOLDER}\n keep`,
    ],
  ])("%s", (_name, doc, selection, expected) => {
    const view = mountEditor(doc);
    view.dispatch({ selection });
    const { steps } = scriptedSteps();
    void insertImageWithText(view, image(), TAB, onCount, steps);
    expect(text(view)).toBe(expected);
    expect(imageAnchors(view)).toEqual([OCR_PLACEHOLDER]);
    expect(OCR_PLACEHOLDER).toHaveLength(21);
    const end = expected.indexOf(OCR_PLACEHOLDER) + OCR_PLACEHOLDER.length + 1;
    expect(view.state.selection.main.head).toBe(end);
    expect(counts).toEqual([1]);
  });
});

describe("the recognised text", () => {
  it.each<[string, (d: ReturnType<typeof deferred<string>>) => void, string]>([
    [
      "stands in the placeholder's place",
      (d) => d.resolve("Hello\nworld"),
      "Hello\nworld",
    ],
    ["nothing found", (d) => d.resolve(""), OCR_NO_TEXT],
    [
      "a failed recognition",
      (d) => d.reject(new Error("worker died")),
      OCR_FAILED,
    ],
  ])("%s", async (_name, settle, expected) => {
    const view = mountEditor("before\n", [], { cursor: 7 });
    const { steps, reads } = scriptedSteps();
    const done = insertImageWithText(view, image(), TAB, onCount, steps);
    settle(reads[0]);
    await done;
    expect(text(view)).toBe(`before\n${expected}\n`);
    expect(imageAnchors(view)).toEqual([expected]);
    expect(counts).toEqual([1, 0]);
    expect(storedTab().content).toBe(text(view));
    const [anchor] = storedTab().anchors;
    expect(useDocStore.getState().images[TAB]).toEqual({ [anchor.id]: PIC });
  });

  it("two images: two lines, each filled by its own text in whatever order", async () => {
    const view = mountEditor("x", [], { cursor: 1 });
    const { steps, reads } = scriptedSteps();
    const first = insertImageWithText(view, image(), TAB, onCount, steps);
    const second = insertImageWithText(view, image(), TAB, onCount, steps);
    expect(text(view)).toBe(`x\n${OCR_PLACEHOLDER}\n${OCR_PLACEHOLDER}\n`);
    // Typing above both moves them; the text still finds its place.
    view.dispatch({ changes: { from: 0, insert: "typed " } });
    reads[1].resolve("SECOND");
    await second;
    reads[0].resolve("FIRST");
    await first;
    expect(text(view)).toBe("typed x\nFIRST\nSECOND\n");
    expect(counts).toEqual([1, 2, 1, 0]);
  });

  it("a deleted placeholder receives nothing and keeps no picture", async () => {
    const view = mountEditor("a\n", [], { cursor: 2 });
    const picture = deferred<string>();
    const { steps, reads } = scriptedSteps(picture.promise);
    const done = insertImageWithText(view, image(), TAB, onCount, steps);
    view.dispatch({ changes: { from: 2, to: view.state.doc.length } });
    reads[0].resolve("late text");
    picture.resolve(PIC);
    await done;
    await picture.promise;
    expect(text(view)).toBe("a\n");
    expect(storedTab().anchors).toEqual([]);
    expect(useDocStore.getState().images[TAB] ?? {}).toEqual({});
  });

  it("after a switch to another tab, goes into the stored first tab", async () => {
    const view = mountEditor("head\ntail", [], { cursor: 5 });
    const { steps, reads } = scriptedSteps();
    const done = insertImageWithText(view, image(), TAB, onCount, steps);
    const behind: Anchor = { id: "later", from: 0, to: 0 };
    // The tab's editor goes; an anchor behind the placeholder must move with the new text.
    unmountEditors();
    const tab = storedTab();
    const after = tab.content.length - "tail".length;
    behind.from = after;
    behind.to = after + 4;
    useDocStore.getState().setAnchors(TAB, [...tab.anchors, behind]);
    reads[0].resolve("OCR");
    await done;
    const stored = storedTab();
    expect(stored.content).toBe("head\nOCR\ntail");
    const byId = Object.fromEntries(
      stored.anchors.map((a) => [a.id, stored.content.slice(a.from, a.to)]),
    );
    expect(Object.values(byId).sort()).toEqual(["OCR", "tail"]);
  });

  it("a picture that cannot be made leaves the text alone", async () => {
    const view = mountEditor("");
    const { steps, reads } = scriptedSteps(Promise.reject(new Error("bad")));
    const done = insertImageWithText(view, image(), TAB, onCount, steps);
    reads[0].resolve("still read");
    await done;
    expect(text(view)).toBe("still read\n");
    expect(useDocStore.getState().images[TAB] ?? {}).toEqual({});
  });

  it("a paste inside a locked reference is refused and starts nothing", async () => {
    const locked: Anchor = {
      id: "r",
      from: 0,
      to: 10,
      ref: {
        kind: "block",
        srcId: "b",
        title: "B",
        rev: "1",
        base: "BLOCK TEXT",
      },
    };
    const view = mountEditor("BLOCK TEXT", [locked], { cursor: 4 });
    const { steps, reads } = scriptedSteps();
    await insertImageWithText(view, image(), TAB, onCount, steps);
    expect(text(view)).toBe("BLOCK TEXT");
    expect(reads).toHaveLength(0);
    expect(counts).toEqual([]);
  });
});
