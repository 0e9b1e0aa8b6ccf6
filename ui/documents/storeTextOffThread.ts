// Store values become JSON text in a worker, so a big store's save leaves the page's thread free: this
// thread sends only the array elements the worker does not hold yet, in pieces that each fit in a frame.
// Where no worker runs, or one dies, the same text is written here.
import {
  jsonText,
  wellFormedText,
  pieceArgs,
  PIECE_CHARS,
  type ElementPart,
  type MemberPart,
  type TextJob,
  type TextReply,
} from "./storeText";

/** How long one piece of elements may keep this thread, in ms: well inside a frame. */
const PIECE_MS = 6;
/** After this many deaths in a run, values are written on this thread. */
const DEATHS_ALLOWED = 3;

/** Sends one save_text call's arguments (a JSON object text) to the shell. */
export type Forward = (args: string) => Promise<unknown>;

type Waiting = {
  /** Each piece as it comes. */
  piece: (part: number, parts: number, args: string) => void;
  /** All the pieces' sends once the last is sent, or null for none (the worker failed). */
  end: (sent: Promise<unknown>[] | null) => void;
};

/** The text on this thread: the fallback, and the reference the worker's text equals. */
export function inlineText(value: unknown): string {
  const text = jsonText(value);
  if (text === undefined) throw new TypeError("the value has no JSON text");
  return text;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  v !== null &&
  typeof v === "object" &&
  !Array.isArray(v) &&
  typeof (v as { toJSON?: unknown }).toJSON !== "function";

// A timer's turn, not a microtask nor a message: the page draws a frame and takes input before it.
const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class StoreTexts {
  private worker: Worker | null = null;
  private deaths = 0;
  /** Per file, the elements whose texts the worker holds, by number. */
  private held = new Map<string, Map<object, number>>();
  private chains = new Map<string, Promise<unknown>>();
  private waiting = new Map<number, Waiting>();
  private nextId = 1;
  private nextSeq = 1;

  constructor(
    private readonly makeWorker: () => Worker | null,
    private readonly piece = PIECE_CHARS,
  ) {}

  /**
   * Sends the file's value under `key` as save_text calls, written in the worker where one runs, and
   * settles once the shell has answered them all (rejects with its first failure).
   */
  save(file: string, key: string, value: unknown, forward: Forward): Promise<void> {
    return this.inTurn(file, async () => {
      let sent = await this.offThread(file, key, value, forward);
      sent ??= pieceArgs(file, key, inlineText(value), this.piece).map(forward);
      await Promise.all(sent);
    });
  }

  /** Gives the worker the value's elements ahead of its first save, piece by piece. */
  hold(file: string, value: unknown): Promise<void> {
    return this.inTurn(file, async () => {
      const worker = this.started();
      if (!worker || !isRecord(value)) return;
      try {
        await this.plan(worker, file, value);
      } catch {
        this.held.delete(file);
      }
    });
  }

  /** One file's work runs in the order asked, so what it holds is never changed under a save. */
  private inTurn<T>(file: string, work: () => Promise<T>): Promise<T> {
    const run = (this.chains.get(file) ?? Promise.resolve()).then(work, work);
    this.chains.set(
      file,
      run.catch(() => undefined),
    );
    return run;
  }

  private started(): Worker | null {
    if (this.worker || this.deaths >= DEATHS_ALLOWED) return this.worker;
    const worker = this.makeWorker();
    if (!worker) {
      this.deaths = DEATHS_ALLOWED;
      return null;
    }
    worker.onmessage = (e: MessageEvent<TextReply>) => {
      const reply = e.data;
      const waiting = this.waiting.get(reply.seq);
      if (!waiting) return;
      if ("args" in reply) {
        waiting.piece(reply.part, reply.parts, reply.args);
        if (reply.part + 1 < reply.parts) {
          // The next piece once this thread has had its turn to draw.
          void nextTurn().then(() => {
            if (this.worker === worker && this.waiting.has(reply.seq))
              worker.postMessage({ kind: "next", file: "", seq: reply.seq } satisfies TextJob);
          });
          return;
        }
      } else {
        waiting.end(null);
      }
      this.waiting.delete(reply.seq);
    };
    // A worker that dies leaves its saves to this thread: slower, never lost.
    worker.onerror = (e) => {
      e.preventDefault();
      this.died(worker);
    };
    this.worker = worker;
    return worker;
  }

  private died(worker: Worker) {
    if (this.worker !== worker) return;
    worker.terminate();
    this.worker = null;
    this.deaths++;
    this.held.clear();
    const waiting = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of waiting) w.end(null);
  }

  /**
   * The value's members, with each array element the worker holds by its number; the others go to it
   * in pieces first. Null when the worker died meanwhile.
   */
  private async plan(
    worker: Worker,
    file: string,
    value: Record<string, unknown>,
  ): Promise<{ members: MemberPart[]; used: Map<object, number> } | null> {
    const held = this.held.get(file) ?? new Map<object, number>();
    this.held.set(file, held);
    const used = new Map<object, number>();
    const members: MemberPart[] = [];
    let piece: { id: number; value: unknown }[] = [];
    let started = performance.now();
    const send = () => {
      if (piece.length === 0) return;
      worker.postMessage({ kind: "hold", file, items: piece } satisfies TextJob);
      for (const { id, value } of piece) held.set(value as object, id);
      piece = [];
    };
    for (const key of Object.keys(value)) {
      const member = value[key];
      if (!Array.isArray(member)) {
        members.push({ key, value: member });
        continue;
      }
      const items: ElementPart[] = [];
      for (let i = 0; i < member.length; i++) {
        const el: unknown = member[i];
        if (el === null || typeof el !== "object") {
          items.push({ value: el });
          continue;
        }
        let id = held.get(el) ?? used.get(el);
        if (id === undefined) {
          id = this.nextId++;
          piece.push({ id, value: el });
        }
        used.set(el, id);
        items.push(id);
        // The copy to the worker is the costly part: at most this many elements at a time, and a turn for
        // the page once the piece's time is up.
        if ((i & 255) === 255) {
          send();
          if (performance.now() - started > PIECE_MS) {
            await nextTurn();
            if (this.worker !== worker) return null;
            started = performance.now();
          }
        }
      }
      members.push({ key, items });
    }
    send();
    return { members, used };
  }

  private async offThread(
    file: string,
    key: string,
    value: unknown,
    forward: Forward,
  ): Promise<Promise<unknown>[] | null> {
    const worker = this.started();
    if (!worker) return null;
    try {
      // Names that are not well-formed may merge when mended: such a value goes whole.
      const planned =
        isRecord(value) && Object.keys(value).every((k) => wellFormedText(k) === k)
          ? await this.plan(worker, file, value)
          : { members: undefined, used: new Map<object, number>() };
      if (!planned || this.worker !== worker) return null;
      const seq = this.nextSeq++;
      const sent: Promise<unknown>[] = [];
      const done = new Promise<Promise<unknown>[] | null>((end) =>
        this.waiting.set(seq, {
          // Each piece goes on as it comes; a part before the last is only kept by the shell.
          piece: (_part, parts, args) => {
            sent.push(forward(args));
            if (sent.length === parts) end(sent);
          },
          end,
        }),
      );
      const common = { kind: "text", file, seq, path: file, key, piece: this.piece } as const;
      const job: TextJob = planned.members
        ? { ...common, members: planned.members }
        : { ...common, whole: value };
      worker.postMessage(job);
      // What this save holds is what the worker keeps; a failed one keeps nothing.
      this.held.set(file, planned.used);
      const result = await done;
      if (result === null) {
        this.held.delete(file);
        // The pieces sent so far are sent again from the first: their answers no longer count.
        for (const s of sent) s.catch(() => undefined);
      }
      return result;
    } catch {
      // A value that cannot cross to the worker (a function in it): this thread writes it.
      this.held.delete(file);
      return null;
    }
  }
}
