// The automatic update check: off until the user turns it on, then at start and once a day.
import { create } from "zustand";
import { appVersion, checkForUpdate, type UpdateCheckResult } from "./check";

const AUTO_KEY = "vl.autoUpdate";
const LAST_KEY = "vl.autoUpdate.last";
export const CHECK_EVERY_MS = 86_400_000;
export const TICK_MS = 3_600_000;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* a setting that cannot be stored stays as it is for this run */
  }
}

function lastCheck(): number {
  const n = Number(read(LAST_KEY) ?? "");
  return Number.isFinite(n) ? n : 0;
}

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
  auto: read(AUTO_KEY) === "1",
  latest: null,
  setAuto: (on) => {
    write(AUTO_KEY, on ? "1" : "0");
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
      if (result.status !== "error") write(LAST_KEY, String(Date.now()));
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
