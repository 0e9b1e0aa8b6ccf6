import { getSearchQuery, gotoLine, openSearchPanel } from "@codemirror/search";
import type { EditorView } from "@codemirror/view";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { supportedLanguages, textTables, useLangStore } from "../platform/texts";
import { Editor } from "./Editor";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let view: EditorView;

beforeEach(async () => {
  act(() => useLangStore.getState().setSetting("en"));
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const ignore = () => {};
  await act(async () =>
    root.render(
      <Editor
        tabId="t1"
        content="one two one"
        anchors={[]}
        wrap
        lineNumbers
        scheme={[]}
        placeholder=""
        onChange={ignore}
        onAnchors={ignore}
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

/** What the find panel shows: its fields' placeholders, then its buttons and option labels in order. */
function panelTexts() {
  const panel = view.dom.querySelector(".cm-search")!;
  const fields = [...panel.querySelectorAll<HTMLInputElement>("input.cm-textfield")].map((i) => i.placeholder);
  const controls = [...panel.querySelectorAll("button, label")].map(
    (e) => e.textContent.replace("×", "").trim() || e.getAttribute("aria-label"),
  );
  return [...fields, ...controls];
}

describe("the editor's find panel and go-to-line dialog", () => {
  it.each(supportedLanguages)("speak %s once the window does, also when already open", async (lang) => {
    act(() => {
      openSearchPanel(view);
    });
    act(() => useLangStore.getState().setSetting(lang));
    const t = textTables[lang];
    expect(panelTexts()).toEqual([
      t["editor.search.find"],
      t["editor.search.replaceWith"],
      t["editor.search.next"],
      t["editor.search.previous"],
      t["editor.search.all"],
      t["editor.search.matchCase"],
      t["editor.search.regexp"],
      t["editor.search.byWord"],
      t["editor.search.replace"],
      t["editor.search.replaceAll"],
      t["editor.search.close"],
    ]);
    expect(view.state.phrase("replaced $ matches", 3)).toBe(t["editor.search.replacedCount"].replace("$", "3"));

    act(() => void gotoLine(view));
    const dialog = view.dom.querySelector(".cm-goto-line")!;
    expect(dialog.querySelector("label")!.textContent).toBe(`${t["editor.search.gotoLine"]}: `);
    expect(dialog.querySelector("button[type=submit]")!.textContent).toBe(t["editor.search.go"]);
  });

  it.each([
    ["a button outside", () => document.body.appendChild(document.createElement("button"))],
    ["the text", () => view.contentDOM],
    ["nothing", () => document.body],
  ])("keeps the search, and the focus on %s, when the language changes", (_name, target) => {
    const field = () => view.dom.querySelector<HTMLInputElement>(".cm-search input[name=search]")!;
    act(() => {
      openSearchPanel(view);
    });
    field().value = "one";
    act(() => {
      field().dispatchEvent(new KeyboardEvent("keyup"));
    });
    act(() => view.dispatch({ selection: { anchor: 4, head: 7 } }));
    const focused = target();
    if (focused === document.body) field().blur();
    else focused.focus();
    act(() => useLangStore.getState().setSetting("de"));
    expect(field().value).toBe("one");
    expect(getSearchQuery(view.state).search).toBe("one");
    expect(document.activeElement).toBe(focused);
  });
});
