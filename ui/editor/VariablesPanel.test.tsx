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
