// The main window's AI entry: picks what is sent, protects locked references, hosts the dialog and
// applies an accepted answer to the document it was built from.
import type { Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { useRef, useState, type RefObject } from "react";
import type { Anchor } from "../documents/model";
import { showToast } from "../platform/pageDialogs";
import { writeSettingsTab } from "../settings/sections";
import { translate } from "../platform/texts";
import { AiDialog } from "./AiDialog";
import { holdReferences, restoreReferences, type AiSource } from "./requestTexts";

interface Request {
  mode: "generate" | "improve";
  scope: "selection" | "all" | "cursor";
  source: AiSource | null;
  view: EditorView;
  doc: string;
  cursor: number;
}

/** Whether the text holds more than white space; read in place, as the toolbar asks with every key. */
function hasText(doc: Text): boolean {
  for (const it = doc.iter(); !it.next().done; ) if (/\S/.test(it.value)) return true;
  return false;
}

/** Whether the AI button offers "improve" (something to improve) or "generate". */
export function aiButtonMode(view: EditorView | null): { label: string; tip: string } {
  const state = view?.state;
  const sel = state?.selection.main;
  const selected = state && sel ? state.sliceDoc(sel.from, sel.to).trim() !== "" : false;
  const hasContent = state ? hasText(state.doc) : false;
  if (selected) return { label: "ai.improve", tip: "ai.tipImprove" };
  if (hasContent) return { label: "ai.improve", tip: "ai.tipImproveAll" };
  return { label: "ai.generate", tip: "ai.tipGenerate" };
}

export function useAiEntry(viewRef: RefObject<EditorView | null>, anchors: () => Anchor[], openSettings: () => void) {
  const [request, setRequest] = useState<Request | null>(null);
  const requestRef = useRef(request);
  requestRef.current = request;

  const open = () => {
    const view = viewRef.current;
    if (!view) return;
    const doc = view.state.doc.toString();
    const sel = view.state.selection.main;
    const selected = view.state.sliceDoc(sel.from, sel.to).trim() !== "";
    if (!selected && doc.trim() === "") {
      setRequest({ mode: "generate", scope: "cursor", source: null, view, doc, cursor: sel.head });
      return;
    }
    const [from, to] = selected ? [sel.from, sel.to] : [0, doc.length];
    const held = holdReferences(doc, from, to, anchors(), {
      block: translate("ai.ph.block"),
      tab: translate("ai.ph.tab"),
      image: translate("ai.ph.image"),
    });
    if (held === "partial") {
      showToast(translate("ai.partial"), "error");
      return;
    }
    setRequest({ mode: "improve", scope: selected ? "selection" : "all", source: held, view, doc, cursor: sel.head });
  };

  const close = () => setRequest(null);

  const dialog = request && (
    <AiDialog
      mode={request.mode}
      scope={request.scope}
      source={request.source}
      stale={() => {
        const r = requestRef.current;
        return !r || viewRef.current !== r.view || r.view.state.doc.toString() !== r.doc;
      }}
      onAccept={(answer) => {
        const { view, mode, source, cursor } = request;
        if (mode === "generate") {
          view.dispatch({
            changes: { from: cursor, insert: answer },
            selection: { anchor: cursor + answer.length },
            userEvent: "input.ai",
            scrollIntoView: true,
          });
        } else if (source) {
          const changes = restoreReferences(source, answer);
          if (changes.length) view.dispatch({ changes, userEvent: "input.ai", scrollIntoView: true });
        }
        close();
        view.focus();
      }}
      onClose={close}
      onOpenSettings={() => {
        writeSettingsTab("ai");
        close();
        openSettings();
      }}
    />
  );

  return { open, dialog };
}
