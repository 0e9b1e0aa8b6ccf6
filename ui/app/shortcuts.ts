import { useEffect, useRef } from "react";

export type ShortcutAction =
  | "reopen"
  | "newTab"
  | "togglePanel"
  | "toggleSide"
  | "openFiles"
  | "exportPrompt"
  | "saved"
  | "closeTab"
  | "copyResult"
  | "zoomIn"
  | "zoomOut"
  | "zoomReset";

export type ShortcutKey = Pick<
  KeyboardEvent,
  "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "defaultPrevented"
>;

/**
 * The window's shortcut for a key press, or null. With Shift the browser
 * reports a letter in upper case, so rows that ask for an exact lower-case
 * letter do not answer Ctrl+Shift+O or Ctrl+Shift+W. A key the editor has
 * already handled, or one held with Alt (the editor's formatting keys), is
 * left alone.
 */
export function shortcutFor(e: ShortcutKey): ShortcutAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.defaultPrevented) return null;
  const key = e.key;
  const lower = key.toLowerCase();
  if (lower === "t" && e.shiftKey) return "reopen";
  if (key === "t") return "newTab";
  if (lower === "b") return e.shiftKey ? "togglePanel" : "toggleSide";
  if (key === "o") return "openFiles";
  if (lower === "s") return e.shiftKey ? "exportPrompt" : "saved";
  if (key === "w") return "closeTab";
  if (lower === "c" && e.shiftKey) return "copyResult";
  if (key === "+" || key === "=") return "zoomIn";
  if (key === "-") return "zoomOut";
  if (key === "0") return "zoomReset";
  return null;
}

/** A key whose action is left out does nothing. */
export type ShortcutActions = Partial<Record<ShortcutAction, () => void>>;

/** The window-wide key listener; it always calls the newest actions. */
export function useWindowShortcuts(actions: ShortcutActions): void {
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutFor(e);
      if (!action) return;
      e.preventDefault();
      current.current[action]?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
