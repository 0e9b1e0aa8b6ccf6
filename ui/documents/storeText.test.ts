import { describe, expect, it, vi } from "vitest";
import { PIECE_CHARS, pieceArgs, type TextJob } from "./storeText";
import { inlineText, StoreTexts } from "./storeTextOffThread";

/** A worker that runs the worker's own module, each a fresh one, on what crosses to it, copied as a real one copies. */
class ModuleWorker {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: { preventDefault(): void }) => void) | null = null;
  posted: TextJob[] = [];
  /** When set, the worker dies instead of answering a text job, or instead of a piece after the first. */
  diesAtText = false;
  diesAtNext = false;
  private handler: ((e: { data: TextJob }) => void) | null = null;
  private queue: Promise<void>;
  constructor() {
    this.queue = (async () => {
      vi.resetModules();
      const before = self.onmessage;
      await import("./storeText.worker");
      this.handler = self.onmessage as (e: { data: TextJob }) => void;
      self.onmessage = before;
    })();
  }
  postMessage(job: TextJob) {
    const data = structuredClone(job);
    this.posted.push(data);
    this.queue = this.queue.then(() => {
      if ((this.diesAtText && data.kind === "text") || (this.diesAtNext && data.kind === "next")) {
        setTimeout(() => this.onerror?.({ preventDefault: () => {} }));
        return;
      }
      const replies: unknown[] = [];
      const spy = vi
        .spyOn(window, "postMessage")
        .mockImplementation((m: unknown) => replies.push(structuredClone(m)));
      this.handler?.({ data });
      spy.mockRestore();
      for (const reply of replies) setTimeout(() => this.onmessage?.({ data: reply } as MessageEvent));
    });
  }
  terminate() {}
  holds() {
    return this.posted.flatMap((j) => (j.kind === "hold" ? j.items : []));
  }
}

const block = (i: number, content = `text ${i}`) => ({
  id: `b${i}`,
  kind: "snippet",
  title: `Block ${i}`,
  content,
  version: 1,
});
const deep = (levels: number): unknown =>
  levels === 0 ? "bottom" : { down: [deep(levels - 1)] };
const state = (library: unknown[], extra: Record<string, unknown> = {}) => ({
  tabs: [{ id: "t1", title: "T", content: "", vars: { a: "1" }, anchors: [] }],
  activeId: "t1",
  library,
  libFolders: [],
  nodes: [],
  ...extra,
});

const states: [string, unknown][] = [
  ["a store of blocks", state(Array.from({ length: 300 }, (_, i) => block(i)))],
  ["an empty store", state([])],
  [
    "unicode, paired and lone surrogates",
    state([
      block(1, "Grüße, 日本語, 🎉, \"quoted\" \\ back\nline\ttab \u2028"),
      block(2, "lone \ud800 high, lone \udc00 low, \ud83d\ude00 pair, \\ud800 as text"),
      { id: "k", vars: { "name\ud800": "v", "name\udc00": "w", ok: "x" } },
    ]),
  ],
  ["deep nesting in an element", state([{ id: "d", tree: deep(200) }])],
  [
    "primitives, holes and what JSON leaves out",
    state([1, "two", null, true, undefined, block(3)], {
      gone: undefined,
      when: new Date(0),
      // eslint-disable-next-line no-sparse-arrays
      sparse: [1, , 3],
    }),
  ],
  ["a member name that is not well-formed", { "a\ud800": 1, "a\udbff": 2, list: [block(4)] }],
  ["an array as the value", [block(5), block(6)]],
  ["a text as the value", "plain \ud800"],
  ["nothing", null],
];

/** Small pieces, so that texts of a few elements already come in several. */
const PIECE = 100;
type Args = { path: string; key: string; part: number; parts: number; text: string };
/** The save_text calls' arguments, as they would reach the shell, and the text they carry. */
const calls = (pieces: string[]) => pieces.map((p) => JSON.parse(p) as Args);
const joined = (pieces: string[]) => calls(pieces).map((c) => c.text).join("");
const inline = (value: unknown) => joined(pieceArgs("state.json", "state", inlineText(value), PIECE));
/** What one save sends, checked to be whole parts in order, as the text they carry. */
async function textOf(texts: StoreTexts, file: string, value: unknown, piece = PIECE) {
  const sent: string[] = [];
  await texts.save(file, "state", value, async (args) => sent.push(args));
  const parts = calls(sent);
  expect(parts.map((p) => [p.path, p.key, p.part, p.parts])).toEqual(
    parts.map((_, i) => [file, "state", i, parts.length]),
  );
  expect(sent).toEqual(pieceArgs(file, "state", inlineText(value), piece));
  return joined(sent);
}

const viaWorker = (piece = PIECE) => {
  const made: ModuleWorker[] = [];
  const texts = new StoreTexts(() => {
    const w = new ModuleWorker();
    made.push(w);
    return w as unknown as Worker;
  }, piece);
  return { texts, made };
};

describe("a store value's JSON text", () => {
  it.each(states)("is the same from the worker as from this thread: %s", async (_, value) => {
    const here = inline(value);
    const { texts, made } = viaWorker();
    expect(await textOf(texts, "state.json", value)).toBe(here);
    // Again, now from what the worker holds.
    expect(await textOf(texts, "state.json", value)).toBe(here);
    expect(made).toHaveLength(1);
    // Where no worker runs, this thread writes it.
    expect(await textOf(new StoreTexts(() => null, PIECE), "state.json", value)).toBe(here);
  });

  it("is today's text for a well-formed value, and mends lone surrogates as the channel does", () => {
    const value = state([block(1, "Grüße 🎉")]);
    expect(inlineText(value)).toBe(JSON.stringify(value));
    expect(inline(value)).toBe(JSON.stringify(value));
    expect(inlineText({ "x\ud800": "a\udc00b\ud83d\ude00" })).toBe('{"x\ufffd":"a\ufffdb\ud83d\ude00"}');
  });

  it("comes in pieces of at most the size asked, never cut inside a surrogate pair", () => {
    const text = "ab" + "\ud83d\ude00".repeat(10) + "c";
    for (const piece of [1, 2, 3, 7, 100]) {
      const pieces = calls(pieceArgs("s", "k", text, piece)).map((c) => c.text);
      expect(pieces.join("")).toBe(text);
      for (const p of pieces) {
        expect(p.length).toBeLessThanOrEqual(Math.max(piece, 2));
        expect(p).toBe(p.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "?"));
      }
    }
    expect(calls(pieceArgs("s", "k", "", 4))).toEqual([{ path: "s", key: "k", part: 0, parts: 1, text: "" }]);
  });

  it("sends the worker only the elements that changed since the last save, or since it was handed them", async () => {
    const { texts, made } = viaWorker(PIECE_CHARS);
    const library = Array.from({ length: 2000 }, (_, i) => block(i));
    const first = state(library);
    await texts.hold("state.json", first);
    expect(made[0].holds()).toHaveLength(2000 + 1);
    expect(await textOf(texts, "state.json", first, PIECE_CHARS)).toBe(inline(first));
    expect(made[0].holds()).toHaveLength(2000 + 1);

    const changed = { ...first, library: [...library.slice(0, 10), block(10, "new"), ...library.slice(12)] };
    expect(await textOf(texts, "state.json", changed, PIECE_CHARS)).toBe(inline(changed));
    expect(made[0].holds()).toHaveLength(2000 + 2);
    // Another file keeps texts of its own.
    const other = { list: [block(1)] };
    expect(await textOf(texts, "other.json", other, PIECE_CHARS)).toBe(inline(other));
    expect(await textOf(texts, "state.json", changed, PIECE_CHARS)).toBe(inline(changed));
    expect(made[0].holds()).toHaveLength(2000 + 3);
  });

  it("falls back to this thread when the worker dies, and starts a new one for the next save", async () => {
    const { texts, made } = viaWorker();
    const value = state(Array.from({ length: 50 }, (_, i) => block(i)));
    const here = inline(value);
    await texts.hold("state.json", value);
    made[0].diesAtText = true;
    expect(await textOf(texts, "state.json", value)).toBe(here);
    const next = { ...value, activeId: "t2" };
    expect(await textOf(texts, "state.json", next)).toBe(inline(next));
    expect(made).toHaveLength(2);
    // The new worker was handed everything afresh: nothing it never held is asked of it.
    expect(made[1].holds()).toHaveLength(50 + 1);
  });

  it("sends the whole text again from its first piece when the worker dies after some pieces", async () => {
    const { texts, made } = viaWorker();
    const value = state(Array.from({ length: 20 }, (_, i) => block(i)));
    await texts.hold("state.json", value);
    made[0].diesAtNext = true;
    const sent: string[] = [];
    await texts.save("state.json", "state", value, async (args) => sent.push(args));
    const whole = pieceArgs("state.json", "state", inlineText(value), PIECE);
    expect(whole.length).toBeGreaterThan(2);
    expect(sent).toEqual([whole[0], ...whole]);
  });

  it("writes on this thread what cannot cross to a worker, and after repeated deaths stops asking one", async () => {
    const { texts, made } = viaWorker();
    const value = { list: [{ id: "f", run: () => 1 }], kept: "yes" };
    expect(await textOf(texts, "s.json", value)).toBe(inline(value));
    for (let i = 0; i < 4; i++) {
      const w = made.at(-1);
      if (w) w.diesAtText = true;
      const v = state([block(i)]);
      expect(await textOf(texts, "state.json", v)).toBe(inline(v));
    }
    expect(made).toHaveLength(3);
  });

  it("fails a value that has no JSON text as JSON.stringify does", async () => {
    const { texts } = viaWorker();
    await expect(textOf(texts, "s.json", { n: 1n })).rejects.toThrow(TypeError);
    await expect(textOf(texts, "s.json", undefined)).rejects.toThrow(TypeError);
  });
});
