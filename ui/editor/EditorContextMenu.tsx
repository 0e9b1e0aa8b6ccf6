// The editor's own menu for a selection: clipboard entries, then the selection's actions.
import type { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { useTranslate } from "../platform/texts";
import { referenceAround, touchesAnchor } from "./anchors";
import { selectionCutsVariable } from "./variables";

export const CTX_ROOM_PX = 220;

export interface EditorContextMenuProps {
  x: number;
  y: number;
  view: EditorView;
  onClose: () => void;
  onSaveBlock: (view: EditorView) => void;
  onSaveTemplate: (view: EditorView) => void;
  onMakeVar: (view: EditorView) => void;
  onAi: (view: EditorView) => void;
}

/** Copies the selection; a cut deletes it only once the clipboard holds it. */
export async function copySelection(
  view: EditorView,
  cut: boolean,
): Promise<void> {
  const { from, to } = view.state.selection.main;
  const text = view.state.sliceDoc(from, to);
  const doc = view.state.doc;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  if (!cut || view.state.doc !== doc) return;
  view.dispatch({
    changes: { from, to },
    userEvent: "delete.cut",
    scrollIntoView: true,
  });
}

export async function pasteClipboard(view: EditorView): Promise<void> {
  let text: string;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    return;
  }
  if (text === "") return;
  view.dispatch(view.state.replaceSelection(text), {
    userEvent: "input.paste",
    scrollIntoView: true,
  });
}

export function EditorContextMenu(props: EditorContextMenuProps) {
  const t = useTranslate();
  const { view, onClose } = props;
  const box = useRef<HTMLDivElement>(null);
  const { state } = view;
  const { from, to } = state.selection.main;
  const touches = touchesAnchor(state, from, to);
  const inRef = referenceAround(state, from, to) !== undefined;
  const cutsVar = selectionCutsVariable(state.doc.toString(), from, to);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);

  const entry = (
    name: string,
    label: string,
    run: () => void,
    disabled = false,
  ) => (
    <button
      key={name}
      role="menuitem"
      data-ctx={name}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => {
        onClose();
        run();
      }}
    >
      {label}
    </button>
  );
  const thenFocus = (p: Promise<void>) => void p.finally(() => view.focus());

  return (
    <div
      ref={box}
      className="menu ctx-menu"
      data-menu="editor-ctx"
      role="menu"
      style={{
        position: "fixed",
        left: Math.max(0, Math.min(props.x, window.innerWidth - CTX_ROOM_PX)),
        top: Math.max(0, Math.min(props.y, window.innerHeight - CTX_ROOM_PX)),
      }}
    >
      {entry(
        "cut",
        t("ctx.cut"),
        () => thenFocus(copySelection(view, true)),
        touches,
      )}
      {entry("copy", t("ctx.copy"), () => void copySelection(view, false))}
      {entry(
        "paste",
        t("ctx.paste"),
        () => thenFocus(pasteClipboard(view)),
        touches,
      )}
      {!inRef && (
        <>
          <div className="menu-sep" role="separator" />
          {entry("saveBlock", t("sel.saveBlock"), () =>
            props.onSaveBlock(view),
          )}
          {entry("saveTemplate", t("sel.saveTemplate"), () =>
            props.onSaveTemplate(view),
          )}
          {!cutsVar &&
            entry(
              "makeVar",
              t("tb.makeVar"),
              () => props.onMakeVar(view),
              touches,
            )}
          {entry("ai", t("ctx.ai"), () => props.onAi(view))}
        </>
      )}
    </div>
  );
}
