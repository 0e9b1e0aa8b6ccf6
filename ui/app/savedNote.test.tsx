import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SAVED_NOTE_MS, SavedNote, showSavedNote } from "./savedNote";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const shown = () => host.querySelector(".saved-note")?.textContent ?? null;

/** A flush the test ends by hand. */
function pendingFlush() {
  let end!: (saved: boolean) => void;
  const promise = new Promise<boolean>((resolve) => (end = resolve));
  return {
    flush: () => promise,
    end: (saved: boolean) => act(async () => end(saved)),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<SavedNote />));
});
afterEach(() => {
  act(() => {
    vi.runAllTimers();
  });
  act(() => root.unmount());
  vi.useRealTimers();
});

describe("showSavedNote", () => {
  it("shows the note for 1.8 s after the last press", async () => {
    await act(async () => showSavedNote(async () => true));
    expect(shown()).toBe("Saved automatically");
    act(() => {
      vi.advanceTimersByTime(SAVED_NOTE_MS - 300);
    });
    await act(async () => showSavedNote(async () => true));
    act(() => {
      vi.advanceTimersByTime(SAVED_NOTE_MS - 1);
    });
    expect(shown()).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(shown()).toBeNull();
  });

  it("takes the note away when the write fails", async () => {
    const write = pendingFlush();
    act(() => showSavedNote(write.flush));
    expect(shown()).not.toBeNull();
    await write.end(false);
    expect(shown()).toBeNull();
  });

  it("keeps a newer press's note when an older write fails late", async () => {
    const older = pendingFlush();
    const newer = pendingFlush();
    act(() => showSavedNote(older.flush));
    act(() => showSavedNote(newer.flush));
    await older.end(false);
    await newer.end(true);
    expect(shown()).not.toBeNull();
  });
});
