// Real editors over the real document store for the page's unit tests, with the native dialogs
// answered from a queue.
import { history } from "@codemirror/commands";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import type { Anchor, LibraryItem, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { anchorExtension } from "../editor/anchorExtension";
import { anchorsOf } from "../editor/anchors";
import { registerEditorView, storeAnchors } from "../editor/references";
import { registerNamePrompt } from "../platform/pageDialogs";
import { stubMissing } from "./dom";

export const TAB = "t1";

// jsdom lays nothing out; the editor measures anyway.
const noRects = () =>
  Object.assign([], { item: () => null }) as unknown as DOMRectList;
stubMissing(Range.prototype, "getClientRects", noRects);
stubMissing(Range.prototype, "getBoundingClientRect", () => new DOMRect());
stubMissing(Element.prototype, "scrollIntoView", () => {});

export function seedStore(
  tabs: Partial<Tab>[],
  library: LibraryItem[] = [],
  images: Record<string, Record<string, string>> = {},
) {
  useDocStore.setState({
    tabs: tabs.map((t, i) => ({
      id: `t${i + 1}`,
      title: `Tab ${i + 1}`,
      content: "",
      vars: {},
      anchors: [],
      ...t,
    })),
    activeId: tabs[0] ? "t1" : "",
    library,
    images,
  });
}

/** An editor on the page for the tab, reporting its text and anchors to the store (in two updates; the main window sends moved anchors with the text). */
export function mountEditor(
  doc: string,
  anchors: Anchor[] = [],
  {
    tabId = TAB,
    cursor,
    extra = [],
  }: { tabId?: string; cursor?: number; extra?: Extension } = {},
): EditorView {
  const host = document.createElement("div");
  document.body.append(host);
  const view = new EditorView({
    parent: host,
    state: EditorState.create({
      doc,
      selection: cursor === undefined ? undefined : { anchor: cursor },
      extensions: [
        history(),
        anchorExtension(tabId, anchors),
        extra,
        EditorView.updateListener.of((u) => {
          const list = anchorsOf(u.state);
          if (list !== anchorsOf(u.startState)) storeAnchors(tabId, list);
          if (u.docChanged)
            useDocStore
              .getState()
              .updateTab(tabId, { content: u.state.doc.toString() });
        }),
      ],
    }),
  });
  registerEditorView(tabId, view);
  return view;
}

export function unmountEditors() {
  for (const el of [...document.querySelectorAll(".cm-editor")])
    el.parentElement?.remove();
}

/** Answers the native dialogs in order: a button label for a message, a path for save. */
export function answerDialogs(answers: (string | null | Error)[]) {
  const asked: { cmd: string; args: Record<string, unknown> }[] = [];
  const queue = [...answers];
  const written: { path: string; text: string }[] = [];
  window.__VELLICOR_IPC__ = {
    invoke: async <T>(cmd: string, args: Record<string, unknown> = {}) => {
      asked.push({ cmd, args });
      if (cmd === "plugin:fs|write_text_file") {
        written.push({ path: args.path as string, text: args.text as string });
        return null as T;
      }
      if (cmd.startsWith("plugin:dialog|")) {
        const next = queue.shift();
        if (next instanceof Error) throw next.message;
        if (next === undefined) throw "no answer queued";
        return next as T;
      }
      return null as T;
    },
    listen: async () => () => {},
  };
  return { asked, written };
}

/** Answers every name question with the given text. */
export function answerNames(text: string | null): () => void {
  return registerNamePrompt((req) => req?.answer(text));
}
