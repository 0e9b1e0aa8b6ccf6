// The page's one client of the native core: commands, event subscriptions and the shell's plugins.
import { invoke, listen } from "./ipc";

export type ChatApi = "openai" | "anthropic";

export interface ChatRequest {
  base_url: string;
  api_key?: string | null;
  model: string;
  messages: { role: string; content: string }[];
  api: ChatApi;
}

export interface CommandError {
  kind: string;
  message: string;
}

export interface ChatEvent {
  type: string;
  text?: string;
  kind?: string;
  message?: string;
}

export interface DownloadProgress {
  phase: string;
  done?: number;
  total?: number;
  kind?: string;
  message?: string;
}

export interface SpeechStatus {
  installed: boolean;
  path: string;
  dir: string;
  free_bytes: number;
  model_bytes: number;
  cpu_ok: boolean;
  /** False when this build cannot download the model (no digest to check it against). */
  download?: boolean;
  /** The model's file name, for putting it in place by hand. */
  file?: string;
  /** What lies at `path`: nothing, a file of another size, one that is not a GGUF file or does not hash to the
   * build's digest, or the model. */
  state?: "missing" | "wrong_size" | "not_gguf" | "bad_digest" | "installed";
  /** The size of the file found at `path`; null when there is none. */
  file_bytes?: number | null;
}

export interface LevelEvent {
  level: number | null;
  secs: number | null;
}

export interface TranscriptResult {
  text: string;
  audio_secs: number;
  ms: number;
}

export interface Labels {
  open: string;
  quick: string;
  quit: string;
}

export interface HttpAnswer {
  status: number;
  text: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
  buttons?: string | Record<string, string>;
}

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

export interface SaveOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export interface UpdateOffer {
  version: string;
  notes?: string;
  install(progress: (done: number, total: number) => void): Promise<void>;
}

/** 32 lower-case hexadecimal digits: a random UUID without its hyphens. */
export function freshId(): string {
  return crypto.randomUUID().replaceAll("-", "");
}

const orNull = (text: string | null | undefined) => (text ? text : null);

function messageOptions(options?: string | MessageOptions): MessageOptions {
  return typeof options === "string" ? { title: options } : (options ?? {});
}

/** Turns a "file:" URL into its path; other texts are taken as paths. */
export function filePath(path: string): string {
  if (/^[a-z][a-z0-9+.-]*:/i.test(path)) {
    const url = new URL(path);
    if (url.protocol !== "file:") throw new Error(`not a file address: ${path}`);
    return decodeURIComponent(url.pathname);
  }
  return path;
}

async function subscribeThenStart<T>(
  event: string,
  handler: (payload: T) => void,
  isLast: (payload: T) => boolean,
  start: () => Promise<unknown>,
): Promise<() => void> {
  let stop: () => void = () => {};
  let ended = false;
  const end = () => {
    ended = true;
    stop();
  };
  stop = await listen<T>(event, (e) => {
    if (ended) return;
    handler(e.payload);
    if (isLast(e.payload)) end();
  });
  if (ended) stop();
  try {
    await start();
  } catch (e) {
    end();
    throw e;
  }
  return end;
}

interface FetchAnswer {
  status: number;
  body: string;
}

/** A request through the shell's HTTP client: its body, when there is one, is text. */
export type HttpInit = Omit<RequestInit, "body"> & { body?: string | null };

async function fetchVia(url: string, init: HttpInit, connectTimeout: number): Promise<FetchAnswer> {
  const headers = [...new Headers(init.headers ?? {}).entries()];
  const body = init.body ?? null;
  return invoke<FetchAnswer>("plugin:http|fetch", {
    method: init.method ?? "GET",
    url,
    headers,
    body,
    connectTimeout,
  });
}

export const backend = {
  teamDirList: (root: string, rel: string) => invoke<string[]>("team_dir_list", { root, rel }),
  teamFileRead: (root: string, rel: string) => invoke<string | null>("team_file_read", { root, rel }),
  teamFileCreate: (root: string, rel: string, text: string) =>
    invoke<null>("team_file_create", { root, rel, text }),

  keychainAvailable: () => invoke<boolean>("keychain_available").catch(() => false),
  keychainSet: async (id: string, secret: string) => {
    await invoke("keychain_set", { id, secret });
  },
  keychainGet: (id: string) => invoke<string | null>("keychain_get", { id }),
  keychainDelete: async (id: string) => {
    await invoke("keychain_delete", { id });
  },

  aiChat: async (request: ChatRequest, onEvent: (e: ChatEvent) => void) => {
    const id = freshId();
    const end = await subscribeThenStart<ChatEvent>(
      `ai://${id}`,
      onEvent,
      (e) => e.type !== "chunk",
      () => invoke("ai_chat_start", { id, request }),
    );
    return {
      cancel: () => {
        end();
        invoke("ai_chat_cancel", { id }).catch(() => {});
      },
    };
  },
  aiModels: (baseUrl: string, apiKey?: string | null, api: ChatApi = "openai") =>
    invoke<string[]>("ai_models", { baseUrl, apiKey: orNull(apiKey), api }),

  speechStatus: (dir?: string | null) => invoke<SpeechStatus>("speech_status", { dir: orNull(dir) }),
  speechDevices: () => invoke<string[]>("speech_devices").catch(() => [] as string[]),
  speechDownload: async (dir: string | null | undefined, onEvent: (e: DownloadProgress) => void) => {
    const id = freshId();
    await subscribeThenStart<DownloadProgress>(
      `speech://dl/${id}`,
      onEvent,
      (e) => e.phase !== "download",
      () => invoke("speech_model_download", { id, dir: orNull(dir) }),
    );
    // The subscription stays until the last event, so the handler learns how a cancelled download ended.
    return { cancel: () => void invoke("speech_model_cancel", { id }).catch(() => {}) };
  },
  speechRemove: async (dir?: string | null) => {
    await invoke("speech_model_remove", { dir: orNull(dir) });
  },
  speechRecordStart: async (device?: string | null) => {
    await invoke("speech_record_start", { device: orNull(device) });
  },
  speechRecordStop: (language: string, dir?: string | null) =>
    invoke<TranscriptResult>("speech_record_stop", { language, dir: orNull(dir) }),
  speechRecordCancel: async () => {
    await invoke("speech_record_cancel").catch(() => {});
  },
  speechOnLevel: (onLevel: (level: LevelEvent) => void) =>
    listen<LevelEvent>("speech://level", (e) => onLevel(e.payload)),

  quickConfigure: (shortcut: string | null, background: boolean, autopaste: boolean, labels: Labels) =>
    invoke<{ active: boolean }>("quick_configure", { shortcut, background, autopaste, labels }),
  quickPasteSupported: () => invoke<boolean>("quick_paste_supported").catch(() => false),
  quickHide: async (paste: boolean) => {
    await invoke("quick_hide", { paste }).catch(() => {});
  },
  quickOpenMain: async () => {
    await invoke("quick_open_main").catch(() => {});
  },

  googleStart: () => invoke<number>("google_auth_start"),
  googleWait: (expectedState: string) => invoke<string>("google_auth_wait", { expectedState }),

  ask: async (message: string, options?: string | MessageOptions) => {
    const o = messageOptions(options);
    const labelled = o.okLabel !== undefined || o.cancelLabel !== undefined;
    const ok = o.okLabel ?? "Yes";
    const buttons = labelled ? { ok, cancel: o.cancelLabel ?? "No" } : "YesNo";
    const answer = await invoke<string>("plugin:dialog|message", { message, title: o.title, kind: o.kind, buttons });
    return labelled ? answer === ok : answer === "Yes";
  },
  message: (message: string, options?: string | MessageOptions) => {
    const o = messageOptions(options);
    const buttons = o.buttons ?? (o.okLabel !== undefined ? { ok: o.okLabel } : undefined);
    return invoke<string>("plugin:dialog|message", { message, title: o.title, kind: o.kind, buttons });
  },
  open: (options: OpenOptions = {}) => invoke<string | string[] | null>("plugin:dialog|open", { ...options }),
  save: (options: SaveOptions = {}) => invoke<string | null>("plugin:dialog|save", { ...options }),

  /** `maxBytes` is checked against the file's size before it is read; over it fails as "too_large". */
  readTextFile: (path: string, maxBytes?: number) =>
    invoke<string>("plugin:fs|read_text_file", {
      path: filePath(path),
      ...(maxBytes !== undefined ? { maxBytes } : {}),
    }),
  writeTextFile: async (path: string, text: string) => {
    await invoke("plugin:fs|write_text_file", { path: filePath(path), text });
  },
  exists: (path: string) => invoke<boolean>("plugin:fs|exists", { path: filePath(path) }),

  openUrl: async (url: string, program?: string) => {
    await invoke("plugin:opener|open_url", { url, with: program });
  },

  http: async (url: string, init: HttpInit = {}): Promise<HttpAnswer> => {
    const answer = await fetchVia(url, init, 15_000);
    return { status: answer.status, text: answer.body };
  },
  fetchText: async (url: string): Promise<string> => {
    const answer = await fetchVia(url, { headers: { "Cache-Control": "no-cache" } }, 8_000);
    if (answer.status < 200 || answer.status > 299) throw new Error(`HTTP ${answer.status}`);
    return answer.body;
  },

  updaterCheck: async (): Promise<UpdateOffer | null> => {
    const offer = await invoke<{ version: string; notes?: string; rid: string } | null>("plugin:updater|check", {
      timeout: 15_000,
    });
    if (!offer) return null;
    return {
      version: offer.version,
      ...(offer.notes ? { notes: offer.notes } : {}),
      install: async (progress) => {
        let done = 0;
        let total = 0;
        const stop = await listen<{ event: string; data?: { contentLength?: number; chunkLength?: number } }>(
          `updater://${offer.rid}`,
          (e) => {
            if (e.payload.event === "Started") total = e.payload.data?.contentLength ?? 0;
            if (e.payload.event === "Progress") {
              done += e.payload.data?.chunkLength ?? 0;
              progress(done, total);
            }
          },
        );
        try {
          await invoke("plugin:updater|download_and_install", { rid: offer.rid });
        } finally {
          stop();
        }
        await invoke("plugin:process|restart");
      },
    };
  },
};

export type Backend = typeof backend;
