// The calling window's own operations in the shell.
import { invoke, listen } from "./ipc";

export type WindowTheme = "dark" | "light";

export const CLOSE_REQUESTED = "window://close-requested";

export interface CloseRequest {
  keys: number;
  /** The shell hid the window instead of closing it: it waits for no answer. */
  hidden: boolean;
}

export const windowOps = {
  destroy: async () => {
    await invoke("plugin:window|destroy");
  },
  /** Answers a close request by keeping the window; without an answer the shell closes it. */
  keepOpen: async () => {
    await invoke("plugin:window|keep_open");
  },
  /** null follows the system. */
  setTheme: async (theme: WindowTheme | null) => {
    await invoke("plugin:window|set_theme", { theme });
  },
  /** The handler learns how many key events the window had given the page when it was asked. */
  onCloseRequested: (handler: (request: CloseRequest) => void) =>
    listen<Partial<CloseRequest> | null>(CLOSE_REQUESTED, (e) =>
      handler({
        keys: typeof e.payload?.keys === "number" ? e.payload.keys : 0,
        hidden: e.payload?.hidden === true,
      }),
    ),
};
