import type { SpeechStatus } from "../platform/backend";
import { defineSetting, parseJson } from "../platform/settings";
import { fillPlaceholders, translate } from "../platform/texts";

export const RECOGNITION_LANGUAGES = [
  "en", "de", "fr", "it", "es", "pt", "el", "nl", "pl", "vi", "zh", "ar", "ja", "ko",
] as const;

export const MOUSE_BUTTONS: Record<number, string> = {
  1: "sp.mouse.mid",
  3: "sp.mouse.back",
  4: "sp.mouse.fwd",
};

export interface SpeechSettings {
  language: string;
  device: string;
  dir: string;
  mode: "toggle" | "hold";
  key: string;
  mouse: number;
  sound: boolean;
}

export const defaultSpeechSettings: SpeechSettings = {
  language: "",
  device: "",
  dir: "",
  mode: "toggle",
  key: "Ctrl+Alt+D",
  mouse: 0,
  sound: true,
};

/** Field by field: whatever is not of the expected form falls back to its default. */
export function sanitiseSpeechSettings(raw: unknown): SpeechSettings {
  const o = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    language: (RECOGNITION_LANGUAGES as readonly string[]).includes(o.language as string)
      ? (o.language as string)
      : "",
    device: text(o.device),
    dir: text(o.dir),
    mode: o.mode === "hold" ? "hold" : "toggle",
    key: typeof o.key === "string" ? o.key : defaultSpeechSettings.key,
    mouse: o.mouse === 1 || o.mouse === 3 || o.mouse === 4 ? o.mouse : 0,
    sound: o.sound !== false,
  };
}

const speechSetting = defineSetting<SpeechSettings>("speech", {
  parse: (stored) => sanitiseSpeechSettings(parseJson(stored)),
  format: (s) => JSON.stringify(s),
});

export function loadSpeechSettings(): SpeechSettings {
  return speechSetting.read();
}

/** A failed write keeps the values in the store until the page reloads. */
export function saveSpeechSettings(s: SpeechSettings): void {
  speechSetting.write(s);
}

const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph"]);

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/** The key's own name, as a combination writes it. */
export function keyName(e: Pick<KeyboardEvent, "key" | "code">): string {
  if (e.key === " " || e.code === "Space") return "Space";
  if (e.code.startsWith("Key")) return e.code.slice(3);
  if (e.code.startsWith("Digit")) return e.code.slice(5);
  if (e.key.length === 1) return e.key.toUpperCase();
  return e.key;
}

export function keyCombo(e: KeyLike): string | null {
  if (MODIFIERS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  parts.push(keyName(e));
  return parts.join("+");
}

export function isValidDictationKey(combo: string): boolean {
  const parts = combo.split("+");
  const last = parts[parts.length - 1];
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(last)) return true;
  return parts.some((p) => p === "Ctrl" || p === "Alt" || p === "Meta");
}

const NO_SPACE_AFTER = new Set([".", ",", ";", ":", "!", "?", ")", "]", "}", "\u00BB", "\u201D", '"', "'"]);

export interface DictationChange {
  from: number;
  to: number;
  insert: string;
}

export function dictationInsertion(doc: string, from: number, to: number, text: string): DictationChange {
  const t = text.trim();
  const before = from > 0 ? doc[from - 1] : undefined;
  const after = to < doc.length ? doc[to] : undefined;
  const prefix = before !== undefined && !/\s/.test(before) ? " " : "";
  const suffix = after !== undefined && !/\s/.test(after) && !NO_SPACE_AFTER.has(after) ? " " : "";
  return { from, to, insert: prefix + t + suffix };
}

export function formatBytes(bytes: number, lang = "de"): string {
  const fmt = (v: number, digits: number) =>
    v.toLocaleString(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  if (bytes >= 1e9) return `${fmt(bytes / 1e9, 2)} GB`;
  if (bytes >= 1e6) return `${fmt(bytes / 1e6, 0)} MB`;
  return `${fmt(bytes / 1e3, 0)} kB`;
}

const FILE_PROBLEMS = {
  wrong_size: "sp.file.wrongSize",
  not_gguf: "sp.file.notGguf",
  bad_digest: "sp.file.badDigest",
} as const;

/** What is wrong with the file in the models folder; null when there is none or it is the model. */
export function modelFileProblem(t: typeof translate, lang: string, status: SpeechStatus | null): string | null {
  const state = status?.state;
  if (!status || !state || !(state in FILE_PROBLEMS)) return null;
  const key = FILE_PROBLEMS[state as keyof typeof FILE_PROBLEMS];
  return t(key, {
    file: status.file ?? "",
    expected: status.model_bytes.toLocaleString(lang),
    found: (status.file_bytes ?? 0).toLocaleString(lang),
  });
}

export const SPEECH_ERROR_KINDS = [
  "no_space", "download_failed", "too_large", "bad_checksum", "bad_dir", "cancelled", "no_device", "mic_denied",
  "too_short", "no_speech", "engine", "not_installed", "busy", "recording", "cpu_unsupported",
] as const;

export function speechErrorText(t: typeof translate, lang: string, error: unknown): string {
  const e = error && typeof error === "object" ? (error as { kind?: unknown; message?: unknown }) : {};
  const kind = (SPEECH_ERROR_KINDS as readonly string[]).includes(e.kind as string) ? (e.kind as string) : "engine";
  const detail = typeof e.message === "string" ? e.message.trim() : "";
  const need = kind === "no_space" ? formatBytes(Number(detail) || 0, lang) : "";
  // Filled here in one pass, so a detail that happens to hold "{need}" stays as it came.
  return fillPlaceholders(t(`sp.err.${kind}`), { need, detail });
}

let audio: AudioContext | null = null;

export function playBeep(kind: "start" | "stop", sound: boolean): void {
  if (!sound) return;
  try {
    audio ??= new AudioContext();
    void audio.resume().catch(() => {});
    const t = audio.currentTime;
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.type = "sine";
    osc.frequency.value = kind === "start" ? 880 : 587;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.18, t + 0.015);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.14);
    osc.connect(gain).connect(audio.destination);
    osc.start(t);
    osc.stop(t + 0.16);
  } catch {
    /* no sound then */
  }
}
