// A pasted or dropped picture in the prompt: a placeholder held by an image anchor at the cursor, the
// picture stored under the anchor's id, and the recognised text in the placeholder's place.
import type { EditorView } from "@codemirror/view";
import { newId } from "../documents/model";
import { useDocStore } from "../documents/store";
import {
  addAnchor,
  anchorsOf,
  moveAnchor,
  refreshAnchors,
} from "../editor/anchors";
import { liveEditorView } from "../editor/references";
import { recognizeImage } from "./recognize";
import { shrinkImage } from "./shrink";

// Written as they are in every interface language.
export const OCR_PLACEHOLDER = "(Text wird erkannt …)";
export const OCR_NO_TEXT = "(kein Text erkannt)";
export const OCR_FAILED = "(OCR fehlgeschlagen)";

export interface OcrSteps {
  shrink: (file: Blob) => Promise<string>;
  recognize: (file: Blob) => Promise<string>;
}

const realSteps: OcrSteps = { shrink: shrinkImage, recognize: recognizeImage };

function storePicture(
  file: Blob,
  tabId: string,
  anchorId: string,
  steps: OcrSteps,
) {
  steps.shrink(file).then(
    (url) => {
      useDocStore.getState().addImage(tabId, anchorId, url);
      liveEditorView(tabId)?.dispatch({ effects: refreshAnchors.of(null) });
    },
    (e) => console.warn("the picture is not kept:", e),
  );
}

function putText(tabId: string, anchorId: string, text: string) {
  const view = liveEditorView(tabId);
  if (!view) {
    useDocStore.getState().replaceAnchorText(tabId, anchorId, text);
    return;
  }
  // The anchor's current range: edits made meanwhile have moved it.
  const a = anchorsOf(view.state).find((x) => x.id === anchorId);
  if (!a) return;
  view.dispatch({
    changes: { from: a.from, to: a.to, insert: text },
    effects: moveAnchor.of({
      id: anchorId,
      from: a.from,
      to: a.from + text.length,
    }),
  });
}

/**
 * Places the placeholder at the cursor, stores the picture and puts the recognised text in place.
 * `onCount` hears +1 when the recognition starts and −1 when it ends.
 */
export async function insertImageWithText(
  view: EditorView,
  file: Blob,
  tabId: string,
  onCount: (delta: number) => void,
  steps: OcrSteps = realSteps,
): Promise<void> {
  const id = newId();
  const { state } = view;
  const { from, to } = state.selection.main;
  const lead = from > state.doc.lineAt(from).from ? "\n" : "";
  const insert = lead + OCR_PLACEHOLDER + "\n";
  const start = from + lead.length;
  view.dispatch({
    changes: { from, to, insert },
    selection: { anchor: from + insert.length },
    effects: addAnchor.of({
      id,
      from: start,
      to: start + OCR_PLACEHOLDER.length,
    }),
    userEvent: "input.paste",
    scrollIntoView: true,
  });
  // A paste into a locked reference is refused: nothing stands there to be filled.
  if (!anchorsOf(view.state).some((a) => a.id === id)) return;

  onCount(1);
  storePicture(file, tabId, id, steps);
  let text: string;
  try {
    text = (await steps.recognize(file)) || OCR_NO_TEXT;
  } catch (e) {
    console.error("text recognition failed:", e);
    text = OCR_FAILED;
  } finally {
    onCount(-1);
  }
  putText(tabId, id, text);
}
