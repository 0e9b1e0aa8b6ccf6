import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SHARE_FILE_MAX } from "../files/limits";
import { useLangStore } from "../platform/texts";
import { enterText } from "../testing/dom";
import { FakeShell } from "../testing/fakeShell";
import { codeOf } from "../testing/shareCodes";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";
import {
  FIELD_SHOWN_LINES,
  FIELD_SHOWN_MAX,
  ImportDialog,
  shownInField,
} from "./ImportDialog";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

/** The store plugin, the open dialog's answer and the file plugin's bound in bytes, as the shell keeps it. */
class ImportShell extends FakeShell {
  file = "";
  reads: unknown[] = [];
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (cmd === "plugin:dialog|open") return "/in/shared.vlshare" as T;
    if (cmd === "plugin:fs|read_text_file") {
      this.reads.push(args.maxBytes);
      if (new TextEncoder().encode(this.file).length > Number(args.maxBytes))
        throw { kind: "too_large", message: "larger than allowed" };
      return this.file as T;
    }
    return super.invoke<T>(cmd, args);
  }
}

const block = {
  v: 1,
  kind: "snippet",
  id: "dialog-file-01",
  title: "From a file",
  content: "shared",
  version: 1,
};

let shell: ImportShell;
let root: Root;
let host: HTMLDivElement;
const field = () => host.querySelector("textarea")!;
const outcome = () => {
  const d = host.querySelector<HTMLElement>("[data-dialog=import]");
  return (
    d?.querySelector<HTMLElement>("[data-preview]")?.dataset.preview ??
    d?.querySelector<HTMLElement>("[data-problem]")?.dataset.problem ??
    null
  );
};
/** The outcome once it is `expected`; the bound only ends a wait that will not come. */
async function settled(expected: string) {
  const until = Date.now() + 20_000;
  while (outcome() !== expected && Date.now() < until)
    await act(() => new Promise((r) => setTimeout(r, 5)));
  return outcome();
}
async function openFile(text: string) {
  shell.file = text;
  await act(async () => host.querySelector<HTMLElement>("[data-action=open-file]")!.click());
}

beforeEach(() => {
  useLangStore.setState({ lang: "en" });
  shell = new ImportShell();
  window.__VELLICOR_IPC__ = shell;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <ImportDialog initialText="" onClose={() => {}} onDone={() => {}} />,
    ),
  );
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__VELLICOR_IPC__;
});

describe("the import dialog's file", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  it("refuses a file over the bound in bytes, though under it in characters", async () => {
    await openFile("€".repeat(Math.ceil((SHARE_FILE_MAX + 1) / 3)));
    expect(await settled("fileTooLarge")).toBe("fileTooLarge");
    expect(host.querySelector("[data-problem]")!.textContent).toBe(
      "The file is larger than 1 MB.",
    );
    expect(shell.reads).toEqual([SHARE_FILE_MAX]);
    expect(field().value).toBe("");
  });

  it.each([
    ["one line", (code: string) => `${"a".repeat(SHARE_FILE_MAX - code.length - 2)} ${code}`],
    ["short lines", (code: string) => `${"a\n".repeat(300_000)}${code}\n`],
  ])("finds the code at the end of a file of %s, showing only its head", async (_, make) => {
    const text = make(await codeOf("VLS1.", block));
    await openFile(text);
    expect(await settled("block")).toBe("block");
    expect(text.startsWith(field().value)).toBe(true);
    expect(field().value.length).toBeLessThanOrEqual(FIELD_SHOWN_MAX);
    expect(field().value.split("\n").length).toBeLessThanOrEqual(FIELD_SHOWN_LINES);
    // An edit makes the field's text the one searched: its head holds no code.
    act(() => enterText(field(), `${field().value}.`));
    expect(await settled("noCode")).toBe("noCode");
  });

  it.each([
    ["a short text", "ab\ncd", "ab\ncd"],
    ["a long line", "a".repeat(FIELD_SHOWN_MAX + 5), "a".repeat(FIELD_SHOWN_MAX)],
    [
      "a long line that a character pair would straddle at the cut",
      `${"a".repeat(FIELD_SHOWN_MAX - 1)}😀b`,
      "a".repeat(FIELD_SHOWN_MAX - 1),
    ],
    [
      "many lines",
      "x\n".repeat(FIELD_SHOWN_LINES + 3),
      "x\n".repeat(FIELD_SHOWN_LINES - 1) + "x",
    ],
  ])("shows the head of %s", (_, text, shown) => {
    expect(shownInField(text)).toBe(shown);
  });
});
