// The formatting commands on the editor: kept away from locked references and image text.
import type { EditorState } from "@codemirror/state";
import { keymap, type EditorView } from "@codemirror/view";
import { referenceAround, touchesAnchor } from "./anchors";
import { fenceOpenBefore } from "./fences";
import {
  formatsOnLine,
  toggleMarkdown,
  type FormatKind,
} from "./markdownFormat";

/** The kinds in force at the main selection, read from its line and the fences kept beside the text. */
export function activeFormatsIn(state: EditorState): Set<FormatKind> {
  const { anchor, head, from } = state.selection.main;
  const line = state.doc.lineAt(from);
  return formatsOnLine(
    line.text,
    line.from,
    anchor,
    head,
    fenceOpenBefore(state, line.from),
  );
}

/** Whether the command may run on the main selection. */
export function canFormatState(state: EditorState, kind: FormatKind): boolean {
  const { from, to } = state.selection.main;
  if (referenceAround(state, from, to)) return false;
  if (kind === "bold" || kind === "italic")
    return !touchesAnchor(state, from, to);
  const start = state.doc.lineAt(from).from;
  const end =
    to > from && state.sliceDoc(to - 1, to) === "\n"
      ? to - 1
      : state.doc.lineAt(to).to;
  return !touchesAnchor(state, start, end);
}

export const canFormat = (view: EditorView, kind: FormatKind) =>
  canFormatState(view.state, kind);

export function applyFormat(view: EditorView, kind: FormatKind): boolean {
  if (!canFormat(view, kind)) return false;
  const { anchor, head } = view.state.selection.main;
  const r = toggleMarkdown(view.state.doc.toString(), anchor, head, kind);
  view.dispatch({
    changes: { from: r.from, to: r.to, insert: r.insert },
    selection: { anchor: r.anchor, head: r.head },
    userEvent: "input.format",
    scrollIntoView: true,
  });
  view.focus();
  return true;
}

const BINDINGS: Partial<Record<FormatKind, string>> = {
  bold: "b",
  italic: "i",
  h1: "1",
  h2: "2",
  h3: "3",
};

// Each binding takes its key even when the command may not run.
export const formatKeymap = keymap.of(
  Object.entries(BINDINGS).map(([kind, key]) => ({
    key: `Mod-Alt-${key}`,
    run: (view: EditorView) => {
      applyFormat(view, kind as FormatKind);
      return true;
    },
  })),
);

export const isMacPlatform = () => /Mac|iPhone|iPad/.test(navigator.platform);

export function shortcutLabel(kind: FormatKind, german: boolean): string {
  const key = BINDINGS[kind];
  if (!key) return "";
  if (isMacPlatform()) return `⌘⌥${key.toUpperCase()}`;
  return `${german ? "Strg" : "Ctrl"}+Alt+${key.toUpperCase()}`;
}
