// The automatic update check: off until the user turns it on, then at start and once a day.
import { create } from "zustand";
import { defineSetting } from "../platform/settings";
import { appVersion, checkForUpdate, type UpdateCheckResult } from "./check";

export const CHECK_EVERY_MS = 86_400_000;
export const TICK_MS = 3_600_000;

/** On only when exactly "1" is stored. */
const autoSetting = defineSetting<boolean>("autoUpdate", {
  parse: (stored) => stored === "1",
  format: (on) => (on ? "1" : "0"),
});

/** The time of the last check that answered, 0 for none or an unreadable one. */
const lastCheckSetting = defineSetting<number>("autoUpdateLast", {
  parse: (stored) => {
    const n = Number(stored ?? "");
    return Number.isFinite(n) ? n : 0;
  },
  format: (at) => String(at),
});

const lastCheck = () => lastCheckSetting.read();

interface UpdateState {
  auto: boolean;
  latest: string | null;
  setAuto: (on: boolean) => void;
  note: (result: UpdateCheckResult) => void;
  run: (force?: boolean) => Promise<void>;
}

let checking = false;
let timer: ReturnType<typeof setInterval> | null = null;

export const useUpdateStore = create<UpdateState>((set, get) => ({
  auto: autoSetting.read(),
  latest: null,
  setAuto: (on) => {
    autoSetting.write(on);
    if (on) {
      set({ auto: true });
      void get().run(true);
    } else {
      set({ auto: false, latest: null });
    }
  },
  note: (result) => {
    if (result.status === "installable" || result.status === "available")
      set({ latest: result.latest });
    else if (result.status === "latest") set({ latest: null });
  },
  run: async (force = false) => {
    if (!get().auto || checking) return;
    if (!force && Date.now() - lastCheck() < CHECK_EVERY_MS) return;
    checking = true;
    try {
      const result = await checkForUpdate(await appVersion());
      if (result.status !== "error") lastCheckSetting.write(Date.now());
      if (get().auto) get().note(result);
    } catch {
      /* an automatic check that fails is repeated at the next tick */
    } finally {
      checking = false;
    }
  },
}));

/** Called once by the main window after its start-up; the hourly timer is made at most once. */
export function startUpdateSchedule() {
  void useUpdateStore.getState().run();
  timer ??= setInterval(() => void useUpdateStore.getState().run(), TICK_MS);
}
