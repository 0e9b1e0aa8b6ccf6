// The command channel the shell injects into every page of the application.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Ipc {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => void>;
  /** Key events this document has received so far. */
  keyEvents?(): number;
}

declare global {
  interface Window {
    __VELLICOR_IPC__?: Ipc;
  }
}

export function ipc(): Ipc {
  const channel = window.__VELLICOR_IPC__;
  if (!channel) throw new Error("the native command channel is not available");
  return channel;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return ipc().invoke<T>(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => void> {
  try {
    return ipc().listen<T>(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}
