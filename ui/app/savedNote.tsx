import { create } from "zustand";
import { flushSaves } from "../documents/store";
import { useTranslate } from "../platform/texts";

export const SAVED_NOTE_MS = 1800;

const useSavedNote = create<{ shown: boolean }>()(() => ({ shown: false }));
let timer: ReturnType<typeof setTimeout> | undefined;
let presses = 0;

function hide() {
  clearTimeout(timer);
  timer = undefined;
  useSavedNote.setState({ shown: false });
}

/**
 * Writes the pending saves and says so; each press shows the note for another
 * 1.8 s. A write that fails takes the note away again: the store's error toast
 * is then the one word on the matter.
 */
export function showSavedNote(
  flush: () => Promise<boolean> = flushSaves,
): void {
  const press = ++presses;
  clearTimeout(timer);
  timer = setTimeout(hide, SAVED_NOTE_MS);
  useSavedNote.setState({ shown: true });
  // Only the newest press's outcome counts: an older failure that a later write mended says nothing.
  const failed = () => press === presses && hide();
  flush().then((saved) => saved || failed(), failed);
}

export function SavedNote() {
  const t = useTranslate();
  const shown = useSavedNote((s) => s.shown);
  return shown ? (
    <div className="saved-note" role="status">
      {t("tabs.saved")}
    </div>
  ) : null;
}
