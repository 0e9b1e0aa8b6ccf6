import { failureKind, invoke, NO_CHANNEL } from "../platform/ipc";
import { showToast } from "../platform/pageDialogs";
import { storeFiles } from "../platform/storeFiles";
import { STORE_FILE_PREFIX } from "../platform/settings";
import { translate } from "../platform/texts";
import { StoreTexts } from "./storeTextOffThread";

export const SAVE_DELAY_MS = 500;
export const LOCAL_PREFIX = STORE_FILE_PREFIX;
const STATE_KEY = "state";

type Writer = () => Promise<void>;

function textWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./storeText.worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

/** The values saved through the store plugin become JSON text off the page's thread. */
const storeTexts = new StoreTexts(textWorker);

/**
 * Hands the worker what a save will write, piece by piece, before the first save asks for it all at once.
 */
export function prepareSave(name: string, value: unknown): void {
  if (viaPlugin.get(name)) void storeTexts.hold(name, value);
}

interface FileSaves {
  timer?: ReturnType<typeof setTimeout>;
  /** The newest writer not yet started; also a writer whose run failed. */
  pending: Writer | null;
  /** The file's writes run one after the other, in the order started. */
  queue: Promise<void>;
  failing: boolean;
}

const files = new Map<string, FileSaves>();
/** Per file, decided at load: through the store plugin, or localStorage. */
const viaPlugin = new Map<string, boolean>();
let failureShown = false;
/** The files that held nothing when this run loaded them. */
const emptyAtLoad = new Set<string>();

/** Whether the file held nothing when this run loaded it. */
export function heldNothingAtLoad(name: string): boolean {
  return emptyAtLoad.has(name);
}

function saves(name: string): FileSaves {
  let entry = files.get(name);
  if (!entry) {
    entry = { pending: null, queue: Promise.resolve(), failing: false };
    files.set(name, entry);
  }
  return entry;
}

/** The file as kept in local storage for a run without the store plugin; undefined for none. */
export function readLocal(name: string): unknown {
  try {
    const text = localStorage.getItem(LOCAL_PREFIX + name);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** A store file exists but cannot be read: nothing may be saved over it. */
export class StoreReadError extends Error {
  constructor(
    readonly file: string,
    readonly detail: string,
  ) {
    super(detail.includes(file) ? detail : `${file}: ${detail}`);
  }
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The failures that say there is no store plugin to ask at all. */
const UNAVAILABLE = new Set([NO_CHANNEL, "not_found", "not_allowed", "not_supported"]);

/**
 * Whether the failure says that there is no store plugin to ask at all, as
 * opposed to a store file the plugin found but could not read.
 */
export function storeUnavailable(e: unknown): boolean {
  return UNAVAILABLE.has(failureKind(e));
}

/**
 * The file's "state" value, or undefined when nothing is stored. Only when
 * the store plugin is missing does the file live in localStorage for the run;
 * a file that exists but cannot be read throws StoreReadError.
 */
function noted(name: string, value: unknown): unknown {
  if (value === undefined) emptyAtLoad.add(name);
  else emptyAtLoad.delete(name);
  return value;
}

/**
 * Settles once the store plugin answers at all, with whatever answer: a call it answers from memory,
 * as fast for a store of a gigabyte as for an empty one.
 */
export function storeAnswers(name: string): Promise<void> {
  return invoke("plugin:store|get_store", { path: name }).then(
    () => undefined,
    () => undefined,
  );
}

export async function loadStoreFile(name: string): Promise<unknown> {
  try {
    const entries = await storeFiles.load(name);
    viaPlugin.set(name, true);
    return noted(
      name,
      Object.hasOwn(entries, STATE_KEY) ? entries[STATE_KEY] : undefined,
    );
  } catch (e) {
    if (!storeUnavailable(e)) throw new StoreReadError(name, errorText(e));
    console.warn(`${name}: kept in local storage for this run:`, e);
    viaPlugin.set(name, false);
    return noted(name, readLocal(name));
  }
}

export const ORIGINAL_SUFFIX = ".orig";

/** The first name after every copy of `name` among `names`: "x.orig", then "x.orig.2" … */
function nextCopyName(name: string, names: Iterable<string>): string {
  const stem = name + ORIGINAL_SUFFIX;
  let highest = 0;
  for (const other of names) {
    if (other === stem) highest = Math.max(highest, 1);
    const n = other.startsWith(`${stem}.`)
      ? Number(other.slice(stem.length + 1))
      : NaN;
    if (Number.isSafeInteger(n) && n > 0) highest = Math.max(highest, n);
  }
  return highest === 0 ? stem : `${stem}.${highest + 1}`;
}

/**
 * Keeps the file as it was read beside it, before a save replaces it with
 * what could be taken over of it: every time under a name of its own, so no
 * earlier copy is ever replaced. Answers the copy's name; throws when no copy
 * could be made, and then nothing may be saved over the file.
 */
export async function keepOriginal(name: string): Promise<string> {
  if (viaPlugin.get(name)) return storeFiles.copyAside(name);
  const text = localStorage.getItem(LOCAL_PREFIX + name);
  if (text === null) throw new Error(`${name}: nothing stored to keep`);
  const keys = Array.from({ length: localStorage.length }, (_, i) =>
    localStorage.key(i),
  ).flatMap((key) =>
    key?.startsWith(LOCAL_PREFIX) ? [key.slice(LOCAL_PREFIX.length)] : [],
  );
  const copy = nextCopyName(name, keys);
  localStorage.setItem(LOCAL_PREFIX + copy, text);
  return copy;
}

export async function saveStoreFile(name: string, value: unknown) {
  if (viaPlugin.get(name)) {
    await storeTexts.save(name, STATE_KEY, value, storeFiles.saveText);
    return;
  }
  try {
    localStorage.setItem(LOCAL_PREFIX + name, JSON.stringify(value));
  } catch {
    // Quota or access refused: nothing better is left to try.
  }
}

function run(name: string, writer: Writer): Promise<void> {
  const file = saves(name);
  const job = file.queue.then(async () => {
    try {
      await writer();
      file.failing = false;
      if ([...files.values()].every((f) => !f.failing)) failureShown = false;
    } catch (e) {
      console.error(`${name} could not be written:`, e);
      file.failing = true;
      // Kept as dirty: the next change or flush writes it again.
      file.pending ??= writer;
      if (!failureShown) {
        failureShown = true;
        showToast(translate("store.saveFailed"), "error");
      }
    }
  });
  file.queue = job;
  return job;
}

export function scheduleSave(name: string, writer: Writer): void {
  const file = saves(name);
  clearTimeout(file.timer);
  file.pending = writer;
  file.timer = setTimeout(() => {
    file.timer = undefined;
    const next = file.pending;
    file.pending = null;
    if (next) void run(name, next);
  }, SAVE_DELAY_MS);
}

/**
 * Writes every pending save now and waits for the writes already running.
 * Answers whether all files are written.
 */
export async function flushSaves(): Promise<boolean> {
  const jobs = [...files].map(([name, file]) => {
    clearTimeout(file.timer);
    file.timer = undefined;
    const next = file.pending;
    file.pending = null;
    return next ? run(name, next) : file.queue;
  });
  await Promise.all(jobs);
  return [...files.values()].every((file) => !file.failing);
}

/** What a reader took of a stored value, and whether a value given there had to be mended or dropped. */
export interface StoreFileRead<T> {
  value: T;
  faulty: boolean;
}

/**
 * A small store file through `read`, which gets undefined for nothing
 * usable. A faulty value is kept beside the file as it was, and the user is
 * told; `writable` is false when the file could not be read or no copy could
 * be kept, and then nothing may be saved over it.
 */
export async function readStoreFile<T>(
  name: string,
  read: (raw: unknown) => StoreFileRead<T>,
): Promise<{ value: T; writable: boolean }> {
  const refused = () => {
    showToast(translate("store.unreadable", { file: name }), "error");
    return { value: read(undefined).value, writable: false };
  };
  let raw: unknown;
  try {
    raw = await loadStoreFile(name);
  } catch {
    return refused();
  }
  const { value, faulty } = read(raw);
  if (!faulty) return { value, writable: true };
  let copy: string;
  try {
    copy = await keepOriginal(name);
  } catch {
    return refused();
  }
  showToast(translate("store.keptOriginal", { file: copy }), "error");
  return { value, writable: true };
}
