import { create } from "zustand";
import { backend } from "../shell/backend";
import { translate } from "../texts";

// Quick access is off until its settings exist: no shortcut, no background.
export interface QuickSettingsState {
  background: boolean;
  autopaste: boolean;
  /** Whether the native side reported quick access active at the last apply. */
  active: boolean;
  apply: () => Promise<void>;
}

export const useQuickSettings = create<QuickSettingsState>()((set, get) => ({
  background: false,
  autopaste: false,
  active: false,
  apply: async () => {
    const { background, autopaste } = get();
    try {
      const answer = await backend.quickConfigure(null, background, autopaste, {
        open: translate("tray.open"),
        quick: translate("tray.quick"),
        quit: translate("tray.quit"),
      });
      set({ active: answer?.active === true });
    } catch {
      set({ active: false });
    }
  },
}));
