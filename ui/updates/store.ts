// Only the automatic-check switch the settings show; the update check itself builds on this store.
import { create } from "zustand";

export const AUTO_UPDATE_KEY = "vl.autoUpdate";

function readAuto(): boolean {
  try {
    return localStorage.getItem(AUTO_UPDATE_KEY) === "1";
  } catch {
    return false;
  }
}

export interface UpdateState {
  auto: boolean;
  setAuto: (on: boolean) => void;
}

export const useUpdateStore = create<UpdateState>()((set) => ({
  auto: readAuto(),
  setAuto: (on) => {
    try {
      localStorage.setItem(AUTO_UPDATE_KEY, on ? "1" : "0");
    } catch {
      // The switch then holds for this page only.
    }
    set({ auto: on });
  },
}));
