import type { EditorView } from "@codemirror/view";
import { useEffect } from "react";
import type { Anchor } from "../documents/model";
import { showToast } from "../platform/pageDialogs";
import { currentLanguage, translate } from "../platform/texts";
import { dictationInsertion, keyCombo, keyName, speechErrorText } from "./settings";
import { useSpeechStore } from "./store";

export interface DictationTarget {
  view: EditorView | null;
  anchors: Anchor[];
}

function overlapsLocked(anchors: Anchor[], from: number, to: number): boolean {
  return anchors.some((a) => a.from < to && a.to > from);
}

/** Inside a linked reference, where the button is off. */
export function insideLinkedBlock(anchors: Anchor[], from: number, to: number): boolean {
  return anchors.some((a) => a.ref !== undefined && a.from <= from && to <= a.to);
}

function editorGone(view: EditorView | null): view is null {
  return !view || !view.dom.isConnected;
}

function fail(error: unknown) {
  showToast(speechErrorText(translate, currentLanguage(), error), "error");
}

/** The microphone button, the key and the mouse button all run this. */
export async function toggleDictation(target: () => DictationTarget): Promise<void> {
  const store = useSpeechStore.getState();
  if (store.phase === "recording") {
    let text: string;
    try {
      text = await store.finish();
    } catch (error) {
      return fail(error);
    }
    const { view, anchors } = target();
    if (!text.trim() || editorGone(view)) return;
    const sel = view.state.selection.main;
    if (overlapsLocked(anchors, sel.from, sel.to)) return showToast(translate("sp.err.blocked"), "error");
    const change = dictationInsertion(view.state.doc.toString(), sel.from, sel.to, text);
    view.dispatch({
      changes: change,
      selection: { anchor: change.from + change.insert.length },
      scrollIntoView: true,
      userEvent: "input.dictation",
    });
    view.focus();
    return;
  }
  const { view, anchors } = target();
  if (store.phase !== "idle" || editorGone(view)) return;
  const status = store.status ?? (await store.refresh());
  if (!status || !status.installed) return store.openSetup(true);
  const sel = view.state.selection.main;
  if (overlapsLocked(anchors, sel.from, sel.to)) return showToast(translate("sp.err.blocked"), "error");
  try {
    await useSpeechStore.getState().begin();
  } catch (error) {
    fail(error);
  }
}

/** Dictation stays off while its own setup dialog or settings take the presses. */
function speechUiShown(): boolean {
  return document.querySelector('[data-speech="setup"], [data-setting="speech"]') !== null;
}

export function useDictationTriggers(toggle: () => void): void {
  const key = useSpeechStore((s) => s.key);
  const mouse = useSpeechStore((s) => s.mouse);
  const mode = useSpeechStore((s) => s.mode);
  useEffect(() => {
    if (!key && mouse === 0) return;
    const recording = () => useSpeechStore.getState().phase === "recording";
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.repeat || !key || speechUiShown() || keyCombo(e) !== key) return;
      e.preventDefault();
      toggle();
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (mode !== "hold" || !key || !recording()) return;
      const last = key.split("+").pop() ?? "";
      if (keyName(e).toLowerCase() === last.toLowerCase()) toggle();
    };
    const onMouseDown = (e: MouseEvent) => {
      if (mouse === 0 || e.button !== mouse || speechUiShown()) return;
      e.preventDefault();
      toggle();
    };
    const onMouseUp = (e: MouseEvent) => {
      if (mode === "hold" && mouse !== 0 && e.button === mouse && recording()) toggle();
    };
    const onAuxClick = (e: MouseEvent) => {
      if (mouse !== 0 && e.button === mouse) e.preventDefault();
    };
    const opts = { capture: true };
    window.addEventListener("keydown", onKeyDown, opts);
    window.addEventListener("keyup", onKeyUp, opts);
    window.addEventListener("mousedown", onMouseDown, opts);
    window.addEventListener("mouseup", onMouseUp, opts);
    window.addEventListener("auxclick", onAuxClick, opts);
    return () => {
      window.removeEventListener("keydown", onKeyDown, opts);
      window.removeEventListener("keyup", onKeyUp, opts);
      window.removeEventListener("mousedown", onMouseDown, opts);
      window.removeEventListener("mouseup", onMouseUp, opts);
      window.removeEventListener("auxclick", onAuxClick, opts);
    };
  }, [key, mouse, mode, toggle]);
}
