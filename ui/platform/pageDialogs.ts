// Services any part of the page calls without a reference to a component: the
// one mounted component of each registers itself here.

export type ToastKind = "ok" | "error";

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind | (string & {});
}

const toastListeners = new Set<(toast: Toast) => void>();
let lastToastId = 0;

export function showToast(msg: string, kind: Toast["kind"] = "ok"): void {
  const toast = { id: ++lastToastId, msg, kind };
  for (const listener of [...toastListeners]) listener(toast);
}

export function onToast(listener: (toast: Toast) => void): () => void {
  toastListeners.add(listener);
  return () => {
    toastListeners.delete(listener);
  };
}

export interface NameRequest {
  label: string;
  initial: string;
  answer: (text: string | null) => void;
}

type Setter<T> = (request: T | null) => void;

let nameSlot: Setter<NameRequest> | null = null;
let currentName: NameRequest | null = null;

/** The dialog's own registration; answers the request still open when it goes away. */
export function registerNamePrompt(setter: Setter<NameRequest>): () => void {
  nameSlot = setter;
  return () => {
    if (nameSlot !== setter) return;
    nameSlot = null;
    currentName?.answer(null);
  };
}

/**
 * The entered name, trimmed, or null for a cancel or a blank name. A request
 * that a newer one replaces in the dialog is answered null, so no caller waits
 * forever.
 */
export function promptForName(
  label: string,
  initial = "",
): Promise<string | null> {
  const slot = nameSlot;
  if (!slot) return Promise.resolve(null);
  return new Promise((resolve) => {
    let answered = false;
    const request: NameRequest = {
      label,
      initial,
      answer: (text) => {
        if (answered) return;
        answered = true;
        const name = text?.trim() ?? "";
        resolve(name === "" ? null : name);
        if (currentName === request) {
          currentName = null;
          nameSlot?.(null);
        }
      },
    };
    const replaced = currentName;
    currentName = request;
    replaced?.answer(null);
    slot(request);
  });
}

export interface BlockInUseRequest {
  title: string;
  tabIds: string[];
}

let blockInUseSlot: Setter<BlockInUseRequest> | null = null;

export function registerBlockInUse(
  setter: Setter<BlockInUseRequest>,
): () => void {
  blockInUseSlot = setter;
  return () => {
    if (blockInUseSlot === setter) blockInUseSlot = null;
  };
}

export function showBlockInUse(title: string, tabIds: string[]): void {
  blockInUseSlot?.({ title, tabIds });
}
