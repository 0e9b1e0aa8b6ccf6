import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDocStore } from "../documents/store";
import {
  PREVIEW_BLOCK_LINES,
  RESULT_DELAY_MS,
  RESULT_MAX_DELAY_MS,
  VariablesPanel,
  PREVIEW_BLOCK_CHARS,
  PREVIEW_HELD_BLOCKS,
  previewBlocks,
} from "./VariablesPanel";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const lines = (n: number, at = 0) =>
  Array.from({ length: n }, (_, i) => (i % 7 === 3 ? "" : `line ${at + i}`));

describe("the result in blocks", () => {
  it.each([
    ["nothing", ""],
    ["one line", "one"],
    ["a block's worth", lines(PREVIEW_BLOCK_LINES).join("\n")],
    ["one line more", lines(PREVIEW_BLOCK_LINES + 1).join("\n")],
    ["blank lines at the cuts", lines(3 * PREVIEW_BLOCK_LINES).join("\n\n")],
    ["a final line break", lines(120).join("\n") + "\n"],
  ])("gives back the whole text: %s", (_what, text) => {
    const blocks = previewBlocks(text);
    expect(blocks.join("")).toBe(text);
    expect(blocks.length).toBe(
      Math.ceil(text.split("\n").length / PREVIEW_BLOCK_LINES),
    );
  });

  it.each([
    ["one long line", "y".repeat(3 * PREVIEW_BLOCK_CHARS + 5)],
    ["a long line between short ones", `a\nb\n${"y".repeat(PREVIEW_BLOCK_CHARS + 1)}\nc`],
    ["long lines only", `${"y".repeat(PREVIEW_BLOCK_CHARS)}\n`.repeat(4)],
  ])("draws %s in pieces no longer than a block", (_what, text) => {
    const blocks = previewBlocks(text);
    expect(blocks.join("")).toBe(text);
    expect(Math.max(...blocks.map((b) => b.length))).toBeLessThanOrEqual(
      PREVIEW_BLOCK_CHARS,
    );
  });
});

describe("the variables panel while typing", () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    vi.useFakeTimers();
    useDocStore.setState({
      tabs: [
        {
          id: "t",
          title: "T",
          content: "Hi {{name}}",
          vars: { name: "Ann" },
          anchors: [],
        },
      ],
      activeId: "t",
      ready: true,
    });
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(<VariablesPanel tabId="t" open onExpand={() => {}} />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  const preview = () =>
    host.querySelector('[data-result="preview"]')?.textContent;
  const type = (content: string) =>
    act(() => useDocStore.getState().updateTab("t", { content }));
  const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("shows the result once typing pauses, and at least every so often while it goes on", async () => {
    expect(preview()).toBe("Hi Ann");
    type("Hi {{name}}!");
    await wait(RESULT_DELAY_MS - 1);
    expect(preview()).toBe("Hi Ann");
    await wait(1);
    expect(preview()).toBe("Hi Ann!");
    expect(host.querySelector(".stats")?.textContent).toMatch(/~2 /);

    let text = "Hi {{name}}!";
    for (let t = 0; t < RESULT_MAX_DELAY_MS; t += RESULT_DELAY_MS / 2) {
      text += "x";
      type(text);
      await wait(RESULT_DELAY_MS / 2);
    }
    expect(preview()).toBe(`Hi Ann${text.slice("Hi {{name}}".length)}`);
  });

  it("shows a value in its field as it is typed, and the result follows", async () => {
    act(() => useDocStore.getState().setVar("t", "name", "Bo"));
    const field = host.querySelector<HTMLTextAreaElement>(
      'textarea[data-var="name"]',
    );
    expect(field?.value).toBe("Bo");
    await wait(RESULT_DELAY_MS);
    expect(preview()).toBe("Hi Bo");
  });

  it("copies the text as it is now, before the result has caught up", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText },
      configurable: true,
    });
    type("Bye {{name}}");
    act(() =>
      host.querySelector<HTMLButtonElement>('[data-result="copy"]')!.click(),
    );
    await wait(0);
    expect(writeText).toHaveBeenCalledWith("Bye Ann");
  });
});

describe("the result of a long prompt", () => {
  // A layout for the page without one: each line of the result 15 px high, the view 600 px high,
  // the variables above the result 100 px.
  const ROW = 15;
  const VIEW = 600;
  const FIELDS = 100;
  const text = Array.from({ length: 40_000 }, (_, i) => `paragraph ${i}`).join(
    "\n",
  );
  const blocks = previewBlocks(text);
  const heightOf = (b: string) => b.split("\n").length * ROW - (b.endsWith("\n") ? ROW : 0);
  const tops = blocks.reduce<number[]>(
    (acc, b, i) => [...acc, acc[i] + heightOf(b)],
    [0],
  );
  const total = tops[blocks.length];

  let root: Root;
  let host: HTMLDivElement;
  let scroller: HTMLElement;
  let scrollTop = 0;
  beforeEach(() => {
    useDocStore.setState({
      tabs: [{ id: "t", title: "T", content: text, vars: {}, anchors: [] }],
      activeId: "t",
      ready: true,
    });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      function (this: HTMLElement) {
        const box = (top: number, height: number) =>
          ({ top, bottom: top + height, height }) as DOMRect;
        if (this.classList.contains("panel-scroll")) return box(0, VIEW);
        if (this.classList.contains("preview"))
          return box(FIELDS - scrollTop, total);
        if (this.classList.contains("preview-block"))
          return box(0, heightOf(this.textContent ?? ""));
        return box(0, 0);
      },
    );
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(<VariablesPanel tabId="t" open onExpand={() => {}} />));
    scroller = host.querySelector<HTMLElement>(".panel-scroll")!;
    Object.defineProperty(scroller, "scrollTop", {
      get: () => scrollTop,
      set: (v: number) => (scrollTop = v),
      configurable: true,
    });
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.restoreAllMocks();
    scrollTop = 0;
  });

  const scrollTo = (y: number) =>
    act(() => {
      scrollTop = y;
      scroller.dispatchEvent(new Event("scroll"));
    });
  const drawn = () =>
    [...host.querySelectorAll(".preview-block")].map((n) => n.textContent);
  const gapAbove = () => {
    const gap = host.querySelector<HTMLElement>(".preview > :first-child");
    return gap?.classList.contains("preview-gap") ? parseFloat(gap.style.height) : 0;
  };

  it.each([
    ["the top", 0],
    ["the middle", total / 2],
    ["a block's edge", tops[137] + FIELDS],
    ["the end", total + FIELDS - VIEW],
  ])("draws at %s the blocks the whole result shows there, in their places", (_at, y) => {
    scrollTo(y);
    const shown = drawn();
    const first = blocks.indexOf(shown[0]);
    expect(shown).toEqual(blocks.slice(first, first + shown.length));
    expect(gapAbove()).toBe(tops[first]);
    // Every block that meets the view of the whole result is among them.
    const viewTop = y - FIELDS;
    const inView = blocks.filter(
      (_b, i) => tops[i + 1] > viewTop && tops[i] < viewTop + VIEW,
    );
    expect(inView.length).toBeGreaterThan(0);
    expect(shown).toEqual(expect.arrayContaining(inView));
    expect(
      host.querySelector<HTMLElement>(".preview")!.querySelectorAll("*").length,
    ).toBeLessThanOrEqual(12);
  });

  it("keeps a selection whole while it is scrolled out of view", () => {
    const start = host.querySelector(".preview-block")!.firstChild!;
    act(() => document.getSelection()!.setBaseAndExtent(start, 0, start, 20));
    scrollTo(tops[60] + FIELDS);
    expect(drawn()[0]).toBe(blocks[0]);
    expect(document.getSelection()!.anchorNode?.isConnected).toBe(true);
    // Beyond the most it holds, the view wins.
    scrollTo(tops[PREVIEW_HELD_BLOCKS + 10] + FIELDS);
    expect(drawn()).not.toContain(blocks[0]);
    act(() => document.getSelection()!.removeAllRanges());
  });

  it("keeps the page small however long the result, and the whole of it for Copy", async () => {
    expect(blocks.length).toBeGreaterThan(500);
    expect(host.querySelectorAll("*").length).toBeLessThan(60);
    expect(host.textContent.length).toBeLessThan(10 * PREVIEW_BLOCK_CHARS);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText },
      configurable: true,
    });
    await act(async () =>
      host.querySelector<HTMLButtonElement>('[data-result="copy"]')!.click(),
    );
    expect(writeText).toHaveBeenCalledWith(text);
  });
});
