/** The web view's own menu only where text can be edited. */
export function allowsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return !!target.closest(
    '.cm-content, input, textarea, [contenteditable="true"]',
  );
}

/** Ctrl+P or Cmd+P without Shift or Alt would open the print dialog. */
export function isPrintShortcut(e: KeyboardEvent): boolean {
  return (
    e.key.toLowerCase() === "p" &&
    (e.ctrlKey || e.metaKey) &&
    !e.shiftKey &&
    !e.altKey
  );
}

export function installPageGuards(doc: Document = document): void {
  doc.addEventListener("contextmenu", (e) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  });
  doc.addEventListener("keydown", (e) => {
    if (isPrintShortcut(e)) e.preventDefault();
  });
}
