// The command channel the shell injects into every page of the application.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Ipc {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** As invoke, with the arguments given as the text of a JSON object. */
  invokeJson?<T = unknown>(cmd: string, argsText: string): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => void>;
  /** Key events this document has received so far. */
  keyEvents?(): number;
}

declare global {
  interface Window {
    __VELLICOR_IPC__?: Ipc;
  }
}

/**
 * A failed call as every caller sees it: the kind the page decides by, and
 * the native side's text for people. The core answers a failure either as a
 * {kind, message} record or, for a command whose failure has no kinds, as a
 * plain text, which arrives here with the kind "failed".
 */
export class ShellError extends Error {
  readonly kind: string;
  constructor(kind: string, message: string) {
    super(message);
    this.name = "ShellError";
    this.kind = kind;
  }
  /** The message alone, as the plain-text answers have always read. */
  override toString(): string {
    return this.message;
  }
}

/** The page has no channel to the core (a browser, a test without a shell). */
export const NO_CHANNEL = "no_channel";
/** A failure that says nothing more of itself. */
export const FAILED = "failed";

/** The text of a failure that carries no message of its own: a record shows its fields. */
export function detailOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value !== "object" || value === null) return String(value);
  try {
    return JSON.stringify(value) ?? Object.prototype.toString.call(value);
  } catch {
    // A record that JSON cannot hold (a cycle, a big integer) is named by its type alone.
    return Object.prototype.toString.call(value);
  }
}

/** Any rejection of the channel as a ShellError. */
export function shellError(e: unknown): ShellError {
  if (e instanceof ShellError) return e;
  if (e && typeof e === "object") {
    const o = e as { kind?: unknown; message?: unknown };
    const message = typeof o.message === "string" ? o.message : detailOf(e);
    return new ShellError(typeof o.kind === "string" ? o.kind : FAILED, message);
  }
  return new ShellError(FAILED, detailOf(e));
}

/** The kind of a failure: a ShellError's own, else "failed". */
export function failureKind(e: unknown): string {
  return e instanceof ShellError ? e.kind : FAILED;
}

export function ipc(): Ipc {
  const channel = window.__VELLICOR_IPC__;
  if (!channel) throw new ShellError(NO_CHANNEL, "the native command channel is not available");
  return channel;
}

/** A call on the channel, with every failure (a missing channel too) as a ShellError. */
function call<T>(start: (channel: Ipc) => Promise<T>): Promise<T> {
  try {
    return start(ipc()).catch((e: unknown) => Promise.reject(shellError(e)));
  } catch (e) {
    return Promise.reject(shellError(e));
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((channel) => channel.invoke<T>(cmd, args));
}

/** A call whose arguments are already one JSON object text (written off the page's thread). */
export function invokeJson<T = unknown>(cmd: string, argsText: string): Promise<T> {
  return call((channel) =>
    channel.invokeJson
      ? channel.invokeJson<T>(cmd, argsText)
      : channel.invoke<T>(cmd, JSON.parse(argsText) as Record<string, unknown>),
  );
}

export function listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => void> {
  try {
    return ipc()
      .listen<T>(event, handler)
      .catch((e: unknown) => Promise.reject(shellError(e)));
  } catch (e) {
    return Promise.reject(shellError(e));
  }
}
