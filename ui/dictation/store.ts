import { create } from "zustand";
import type { DownloadProgress, SpeechStatus } from "../platform/backend";
import { backend } from "../platform/backend";
import { FAILED } from "../platform/ipc";
import { currentLanguage } from "../platform/texts";
import { loadSpeechSettings, playBeep, saveSpeechSettings, type SpeechSettings } from "./settings";

export type SpeechPhase = "idle" | "starting" | "recording" | "transcribing";

export interface DownloadState {
  phase: "idle" | "download" | "verify" | "done" | "error";
  done: number;
  total: number;
  kind?: string;
  message?: string;
}

export interface SpeechState extends SpeechSettings {
  phase: SpeechPhase;
  level: number;
  secs: number;
  status: SpeechStatus | null;
  setupOpen: boolean;
  dl: DownloadState;
  set: (change: Partial<SpeechSettings>) => void;
  refresh: () => Promise<SpeechStatus | null>;
  openSetup: (open: boolean) => void;
  startDownload: () => Promise<void>;
  cancelDownload: () => void;
  begin: () => Promise<void>;
  finish: () => Promise<string>;
  abort: () => void;
}

export const STOP_BEEP_DELAY_MS = 120;

const SETTINGS_FIELDS = ["language", "device", "dir", "mode", "key", "mouse", "sound"] as const;

let unlistenLevel: (() => void) | null = null;
let cancelRunning: (() => void) | null = null;

function dropLevelListener() {
  const stop = unlistenLevel;
  unlistenLevel = null;
  stop?.();
}

/** Download progress into the dialog's record; the check stage shows once every byte is there. */
export function reduceDownload(dl: DownloadState, e: DownloadProgress): DownloadState {
  if (e.phase === "download") {
    const done = e.done ?? 0;
    const total = e.total ?? 0;
    return { phase: done >= total && total > 0 ? "verify" : "download", done, total };
  }
  if (e.phase === "done") return { phase: "done", done: e.total ?? 0, total: e.total ?? 0 };
  return { phase: "error", done: dl.done, total: dl.total, kind: e.kind, message: e.message };
}

export function dictationLanguage(language: string): string {
  return language || currentLanguage();
}

export const useSpeechStore = create<SpeechState>()((set, get) => ({
  ...loadSpeechSettings(),
  phase: "idle",
  level: 0,
  secs: 0,
  status: null,
  setupOpen: false,
  dl: { phase: "idle", done: 0, total: 0 },

  set: (change) => {
    const next = { ...get(), ...change };
    const settings = Object.fromEntries(SETTINGS_FIELDS.map((k) => [k, next[k]])) as unknown as SpeechSettings;
    saveSpeechSettings(settings);
    set(settings);
  },

  refresh: async () => {
    try {
      const status = await backend.speechStatus(get().dir);
      set({ status });
      return status;
    } catch {
      return null;
    }
  },

  openSetup: (open) => {
    if (!open) return set({ setupOpen: false });
    set({ setupOpen: true, dl: { phase: "idle", done: 0, total: 0 } });
    void get().refresh();
  },

  startDownload: async () => {
    set({ dl: { phase: "download", done: 0, total: get().status?.model_bytes ?? 0 } });
    try {
      const running = await backend.speechDownload(get().dir, (e) => {
        if (e.phase !== "download") cancelRunning = null;
        set({ dl: reduceDownload(get().dl, e) });
        if (e.phase === "done") void get().refresh();
      });
      // The end may already have come; only a running download keeps its cancel.
      if (get().dl.phase === "download" || get().dl.phase === "verify") cancelRunning = running.cancel;
    } catch (error) {
      const e = error && typeof error === "object" ? (error as { kind?: string; message?: string }) : {};
      set({
        dl: {
          phase: "error",
          done: 0,
          total: 0,
          kind: e.kind === undefined || e.kind === FAILED ? "download_failed" : e.kind,
          message: e.message ?? String(error),
        },
      });
    }
  },

  cancelDownload: () => cancelRunning?.(),

  begin: async () => {
    if (get().phase !== "idle") return;
    set({ phase: "starting", level: 0, secs: 0 });
    try {
      await backend.speechRecordStart(get().device);
    } catch (error) {
      set({ phase: "idle" });
      throw error;
    }
    // Aborted while the start was pending: that cancel may have come before the recording existed.
    if (get().phase !== "starting") {
      void backend.speechRecordCancel();
      return;
    }
    dropLevelListener();
    set({ phase: "recording" });
    playBeep("start", get().sound);
    void backend
      .speechOnLevel((e) => set({ level: e.level ?? 0, secs: e.secs ?? 0 }))
      .then(
        (stop) => {
          if (get().phase === "starting" || get().phase === "recording") unlistenLevel = stop;
          else stop();
        },
        () => {},
      );
  },

  finish: async () => {
    if (get().phase !== "recording") return "";
    set({ phase: "transcribing" });
    dropLevelListener();
    setTimeout(() => playBeep("stop", get().sound), STOP_BEEP_DELAY_MS);
    try {
      const result = await backend.speechRecordStop(dictationLanguage(get().language), get().dir);
      return result.text;
    } finally {
      set({ phase: "idle", level: 0, secs: 0 });
    }
  },

  abort: () => {
    const { phase } = get();
    if (phase !== "starting" && phase !== "recording") return;
    dropLevelListener();
    void backend.speechRecordCancel();
    set({ phase: "idle", level: 0, secs: 0 });
  },
}));
