// The user's quick-access choices, kept in local storage and handed to the native side.
import { create } from "zustand";
import { defineSetting } from "../platform/settings";
import { backend } from "../platform/backend";
import { failureKind } from "../platform/ipc";
import { translate } from "../platform/texts";

export const DEFAULT_SHORTCUT = "Ctrl+Alt+Shift+P";
/** The default first, then the ones tried when it is taken and the user never chose one. */
export const SHORTCUTS = [DEFAULT_SHORTCUT, "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y", "Ctrl+Alt+Shift+J"];

export interface QuickSettings {
  enabled: boolean;
  shortcut: string;
  background: boolean;
  autopaste: boolean;
  /** The user picked the shortcut. */
  chosen: boolean;
}

export type QuickStatus = "off" | "ok" | "taken" | "invalid" | "unavailable";

export function defaultQuickSettings(): QuickSettings {
  return { enabled: true, shortcut: DEFAULT_SHORTCUT, background: false, autopaste: false, chosen: false };
}

export function parseQuickSettings(stored: string | null): QuickSettings {
  const d = defaultQuickSettings();
  let raw: unknown;
  try {
    raw = stored == null ? {} : JSON.parse(stored);
  } catch {
    return d;
  }
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return d;
  const r = raw as Record<string, unknown>;
  const flag = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
  return {
    enabled: flag(r.enabled, d.enabled),
    shortcut: typeof r.shortcut === "string" && r.shortcut.trim() ? r.shortcut : d.shortcut,
    background: flag(r.background, d.background),
    autopaste: flag(r.autopaste, d.autopaste),
    chosen: r.chosen === true,
  };
}

/** Only the chosen fields are stored, never the state beside them. */
const quickSetting = defineSetting<QuickSettings>("quick", {
  parse: parseQuickSettings,
  format: ({ enabled, shortcut, background, autopaste, chosen }) =>
    JSON.stringify({ enabled, shortcut, background, autopaste, chosen }),
});
export const QUICK_KEY = quickSetting.key;

export function readQuickSettings(): QuickSettings {
  return quickSetting.read();
}

function save(s: QuickSettings) {
  quickSetting.write(s);
}


export interface QuickSettingsState extends QuickSettings {
  status: QuickStatus;
  pasteSupported: boolean;
  set: (patch: Partial<QuickSettings>) => Promise<void>;
  apply: () => Promise<void>;
}

export const useQuickSettings = create<QuickSettingsState>()((setState, get) => ({
  ...readQuickSettings(),
  status: "off",
  pasteSupported: false,
  set: async (patch) => {
    const next = { ...patch };
    if ("shortcut" in next && !("chosen" in next)) next.chosen = true;
    setState(next);
    save(get());
    await get().apply();
  },
  apply: async () => {
    const labels = { open: translate("tray.open"), quick: translate("tray.quick"), quit: translate("tray.quit") };
    const { enabled, shortcut, background, autopaste, chosen } = get();
    try {
      const answer = await backend.quickConfigure(enabled ? shortcut : null, background, autopaste, labels);
      setState({ status: answer?.active ? "ok" : "off", pasteSupported: await backend.quickPasteSupported() });
      return;
    } catch (e) {
      let kind = failureKind(e);
      if (kind === "taken" && !chosen && enabled) {
        for (const other of SHORTCUTS) {
          if (other === shortcut) continue;
          try {
            await backend.quickConfigure(other, background, autopaste, labels);
            setState({ shortcut: other, status: "ok", pasteSupported: await backend.quickPasteSupported() });
            save(get());
            return;
          } catch (again) {
            kind = failureKind(again);
            if (kind !== "taken") break;
          }
        }
      }
      setState({
        status: kind === "taken" ? "taken" : kind === "invalid" ? "invalid" : "unavailable",
      });
    }
  },
}));

export type Capture = { kind: "pending" } | { kind: "refused"; reason: "mod" | "key" } | { kind: "shortcut"; text: string };

const MODIFIER_KEYS = new Set([
  "ControlLeft",
  "ControlRight",
  "ShiftLeft",
  "ShiftRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "OSLeft",
  "OSRight",
]);
const NAMED: Record<string, string> = {
  Space: "Space",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

type KeyLike = Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/** Reads one key-down while a shortcut is being captured. */
export function captureShortcut(e: KeyLike): Capture {
  if (MODIFIER_KEYS.has(e.code) || ["Control", "Shift", "Alt", "Meta", "OS"].includes(e.key)) {
    return { kind: "pending" };
  }
  let key: string | null = null;
  if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
  else if (/^Digit[0-9]$/.test(e.code)) key = e.code.slice(5);
  else if (/^F([1-9]|1[0-9]|2[0-4])$/.test(e.code)) key = e.code;
  else if (NAMED[e.code]) key = NAMED[e.code];
  if (key === null) return { kind: "refused", reason: "key" };
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return { kind: "refused", reason: "mod" };
  const parts = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter(
    Boolean,
  ) as string[];
  return { kind: "shortcut", text: [...parts, key].join("+") };
}
