import { create } from "zustand";
import type { SpeechStatus } from "../shell/backend";
import { backend } from "../shell/backend";

export type SpeechPhase = "idle" | "starting" | "recording" | "transcribing";

// Recording itself comes with dictation; the main window only needs to stop
// one that runs when the user leaves the tab.
export interface SpeechState {
  key: string;
  mouse: number;
  mode: "toggle" | "hold";
  phase: SpeechPhase;
  level: number;
  secs: number;
  status: SpeechStatus | null;
  abort: () => void;
}

export const useSpeechStore = create<SpeechState>()((set, get) => ({
  key: "",
  mouse: 0,
  mode: "toggle",
  phase: "idle",
  level: 0,
  secs: 0,
  status: null,
  abort: () => {
    const { phase } = get();
    if (phase !== "starting" && phase !== "recording") return;
    void backend.speechRecordCancel();
    set({ phase: "idle", level: 0, secs: 0 });
  },
}));
