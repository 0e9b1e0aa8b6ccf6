// @vitest-environment node
// Devices that edit, sync, crash, fork and replace over one folder that others write to as well; the real
// cycle, merge and sealed file. Whatever happens, nothing a user did not delete is gone, and the devices
// converge. ADVERSARY_RUNS sets the number of sequences (`npm run test:adversary -- --runs N`), ADVERSARY_SEED the seed.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { REPLACEABLE, runCycle, twins, type SyncAgreement } from "./cycle";
import { canonicalJson } from "./merge";
import type { SyncedState } from "./syncedState";
import { SYNC_FILE } from "./syncFile";

const KEY = "K".repeat(43);
const RUNS = Number(process.env.ADVERSARY_RUNS ?? 2_000);
// One seed for the test command, so that a run is the same run everywhere; the long run picks its own.
const SEED = process.env.ADVERSARY_SEED ?? (process.env.ADVERSARY_RUNS ? undefined : "60");
const MAX_STEPS = 40;

/** What a device keeps on disk: its documents and its sync.json. */
interface Saved {
  docs: SyncedState;
  agreement: SyncAgreement;
  device?: string;
  written?: number;
}

interface Device {
  disk: Saved;
  /** What the running program holds; null while it is closed. */
  mem: Saved | null;
  error: string | null;
  /** The file text its next read sees instead of the folder's: a write it has not seen yet. */
  behind?: string | null;
}

const CRASH = new Error("crash");
type CrashAt = "afterWrite" | "beforeDocsSave" | "beforeAgreement";

const clone = <T>(v: T): T => structuredClone(v);
const EMPTY: SyncedState = { library: [], folders: [], nodes: [], docs: [] };

type Kind = keyof SyncedState;
const KINDS: Kind[] = ["library", "folders", "nodes", "docs"];

/** Every id a state holds, each with its list. */
const idsOf = (s: SyncedState) =>
  new Set(KINDS.flatMap((k) => s[k].map((r) => `${k}:${r.id}`)));

class World {
  folder = new Map<string, string>();
  /** Every text the sync file ever had. */
  history: string[] = [];
  devices: Device[];
  /** Ids some device saved, and ids a user deleted. */
  saved = new Set<string>();
  deleted = new Set<string>();
  /**
   * Every text of a block or prompt some device saved, and the texts of those a user deleted. An
   * edit appends a word of its own, so a text lives on in every later version of it.
   */
  texts = new Set<string>();
  deletedTexts: string[] = [];
  /** A library item a first meeting kept once, to the twin that stands for it. */
  aliases = new Map<string, string>();
  writes = 0;
  cycles = 0;
  private next = 0;

  constructor(n: number) {
    this.devices = Array.from({ length: n }, () => ({
      disk: { docs: clone(EMPTY), agreement: {} },
      mem: null,
      error: null,
    }));
  }

  id(prefix: string) {
    return `${prefix}${++this.next}`;
  }

  open(d: Device): Saved {
    d.mem ??= clone(d.disk);
    return d.mem;
  }

  persist(d: Device) {
    const m = this.open(d);
    d.disk.docs = clone(m.docs);
    for (const id of idsOf(m.docs)) this.saved.add(id);
    for (const r of [...m.docs.library, ...m.docs.docs])
      this.texts.add(r.content);
  }

  writeFile(text: string | null) {
    if (text === null) this.folder.delete(SYNC_FILE);
    else {
      this.folder.set(SYNC_FILE, text);
      this.history.push(text);
    }
  }

  async cycle(d: Device, options: { force?: boolean; crash?: CrashAt } = {}) {
    const m = this.open(d);
    const device = m.device ?? this.id("dev");
    m.device = device;
    const held = clone(m.docs);
    const saved = clone(d.disk.docs);
    const behind = d.behind;
    d.behind = undefined;
    this.cycles++;
    try {
      const result = await runCycle({
        key: KEY,
        device,
        force: options.force,
        label: "conflict",
        freshId: () => this.id("c"),
        agreement: m.agreement,
        written: m.written,
        reserve: async (writer) => {
          m.written = d.disk.written = writer.written;
          m.device = d.disk.device = writer.device;
        },
        target: {
          read: async () =>
            behind !== undefined
              ? behind
              : (this.folder.get(SYNC_FILE) ?? null),
          write: async (text) => {
            this.writeFile(text);
            this.writes++;
            if (options.crash === "afterWrite") throw CRASH;
          },
        },
        documents: {
          read: () => m.docs,
          apply: (state) => (m.docs = clone(state)),
          save: async () => {
            if (options.crash === "beforeDocsSave") throw CRASH;
            this.persist(d);
            return true;
          },
        },
      });
      if (options.crash === "beforeAgreement") throw CRASH;
      if (result.changed) {
        m.agreement = clone(result.agreement);
        d.disk.agreement = clone(result.agreement);
        d.disk.device = m.device;
      }
      d.error = null;
    } catch (e) {
      if (e === CRASH) {
        // What it had saved is still there after its restart.
        d.mem = null;
        this.expectKept(saved, d.disk.docs, "lost by a crash");
        return;
      }
      d.error = e instanceof Error ? e.message : String(e);
    }
    this.expectKept(
      held,
      m.docs,
      `lost by a cycle${options.force ? " that replaced the file" : ""}`,
    );
  }

  /** Nothing of `before` is gone from `after` unless a user deleted it somewhere. */
  expectKept(before: SyncedState, after: SyncedState, what: string) {
    const now = idsOf(after);
    const lost = [...idsOf(before)].filter((id) => {
      if (now.has(id) || this.deleted.has(id)) return false;
      // A first meeting keeps one of two items that differ in their id alone.
      const item = before.library.find((i) => `library:${i.id}` === id);
      const twin = item && after.library.find((i) => twins(i, item));
      if (twin) this.aliases.set(id, `library:${twin.id}`);
      return !twin;
    });
    expect(lost, what).toEqual([]);
  }

  /** Every device syncs, replacing the file where it is offered, until a round changes nothing. */
  async settle() {
    for (let round = 0; round < 8; round++) {
      const writes = this.writes;
      for (const d of this.devices) {
        await this.cycle(d);
        if (d.error !== null && REPLACEABLE.includes(d.error)) {
          await this.cycle(d, { force: true });
        }
      }
      const states = this.devices.map((d) => canonicalJson(this.open(d).docs));
      const errors = this.devices.map((d) => d.error);
      if (
        this.writes === writes &&
        states.every((s) => s === states[0]) &&
        errors.every((e) => e === null)
      )
        return round;
    }
    throw new Error(
      `no convergence: ${JSON.stringify(this.devices.map((d) => [d.error, d.mem?.docs]))}`,
    );
  }

  check() {
    for (const [i, d] of this.devices.entries()) {
      const held = idsOf(this.open(d).docs);
      const missing = [...this.saved].filter((id) => {
        let at = id;
        while (!held.has(at) && !this.deleted.has(at) && this.aliases.has(at))
          at = this.aliases.get(at)!;
        return !held.has(at) && !this.deleted.has(at);
      });
      expect(missing, `missing on device ${i}`).toEqual([]);
      // No saved edit is lost: it lives on in an item, a conflict copy, or what a user deleted.
      const { library, docs } = this.open(d).docs;
      const now = [...library, ...docs].map((r) => r.content);
      const lost = [...this.texts].filter(
        (t) =>
          !now.some((c) => c.startsWith(t)) &&
          !this.deletedTexts.some((c) => c.startsWith(t)),
      );
      expect(lost, `edits lost on device ${i}`).toEqual([]);
    }
  }
}

/** A user's edit of the documents, picking among what is there by index. */
function edit(
  w: World,
  s: SyncedState,
  what: number,
  pick: number,
  op: number,
) {
  const at = <T>(list: T[]) =>
    list.length ? list[pick % list.length] : undefined;
  const projects = s.nodes.filter((n) => n.kind === "project");
  const containers = s.nodes.filter((n) => n.kind !== "prompt");
  const drop = (kind: Kind, id: string) => {
    w.deleted.add(`${kind}:${id}`);
    const gone = (s[kind] as { id: string; content?: string }[]).find(
      (r) => r.id === id,
    );
    if (gone?.content !== undefined) w.deletedTexts.push(gone.content);
    (s[kind] as { id: string }[]) = s[kind].filter((r) => r.id !== id);
  };
  const dropNode = (id: string) => {
    for (const child of s.nodes.filter((n) => n.parentId === id))
      dropNode(child.id);
    const node = s.nodes.find((n) => n.id === id);
    if (node?.tabId) drop("docs", node.tabId);
    drop("nodes", id);
  };
  switch (`${what % 3}:${op % 3}`) {
    case "0:0": {
      const folder = at(s.folders);
      s.library.push({
        id: w.id("L"),
        kind: "snippet",
        title: `item ${pick}`,
        content: `text ${pick}`,
        version: 1,
        ...(folder && pick % 2 ? { folderId: folder.id } : {}),
      });
      if (pick % 3 === 0)
        s.folders.push({ id: w.id("F"), name: `folder ${pick}` });
      return;
    }
    case "0:1": {
      const item = at(s.library);
      if (item) {
        item.content += ` ${w.id("e")}`;
        item.version += 1;
      }
      return;
    }
    case "0:2": {
      if (pick % 2 && s.folders.length) {
        const folder = at(s.folders)!;
        drop("folders", folder.id);
        for (const item of s.library)
          if (item.folderId === folder.id) delete item.folderId;
      } else if (s.library.length) drop("library", at(s.library)!.id);
      return;
    }
    case "1:0": {
      const parent = pick % 3 === 0 ? undefined : at(containers);
      if (!parent) {
        s.nodes.push({
          id: w.id("P"),
          parentId: null,
          kind: "project",
          name: `project ${pick}`,
        });
        return;
      }
      if (pick % 2) {
        s.nodes.push({
          id: w.id("G"),
          parentId: parent.id,
          kind: "folder",
          name: `folder ${pick}`,
        });
        return;
      }
      const doc = w.id("D");
      const node = w.id("N");
      s.nodes.push({
        id: node,
        parentId: parent.id,
        kind: "prompt",
        name: "",
        tabId: doc,
      });
      s.docs.push({
        id: doc,
        nodeId: node,
        title: `prompt ${pick}`,
        content: "",
        vars: {},
        anchors: [],
        images: {},
      });
      return;
    }
    case "1:1": {
      const doc = at(s.docs);
      if (doc && pick % 2) doc.content += ` ${w.id("e")}`;
      else {
        const node = at(s.nodes);
        if (node) node.name += ` ${pick}`;
      }
      return;
    }
    case "1:2": {
      const node = pick % 4 === 0 ? at(projects) : at(s.nodes);
      if (node) dropNode(node.id);
      return;
    }
    default: {
      // A library item filed in a project.
      const item = at(s.library);
      const project = at(projects);
      if (item && project) item.projectIds = [project.id];
    }
  }
}

const device = fc.nat(2);
const step = fc.oneof(
  {
    weight: 6,
    arbitrary: fc.record({
      t: fc.constant("edit" as const),
      d: device,
      what: fc.nat(2),
      pick: fc.nat(11),
      op: fc.nat(2),
    }),
  },
  {
    weight: 2,
    arbitrary: fc.record({ t: fc.constant("save" as const), d: device }),
  },
  {
    weight: 5,
    arbitrary: fc.record({ t: fc.constant("cycle" as const), d: device }),
  },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("crash" as const),
      d: device,
      at: fc.nat(3),
    }),
  },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("behind" as const),
      d: device,
      by: fc.integer({ min: 1, max: 3 }),
    }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("putBack" as const), i: fc.nat(30) }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("deleteFile" as const) }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("junk" as const), how: fc.nat(1) }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("other" as const), n: fc.nat(5) }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("forget" as const), d: device }),
  },
  {
    weight: 2,
    arbitrary: fc.record({ t: fc.constant("replace" as const), d: device }),
  },
);
type Step = typeof step extends fc.Arbitrary<infer S> ? S : never;

const CRASHES: (CrashAt | null)[] = [
  null,
  "afterWrite",
  "beforeDocsSave",
  "beforeAgreement",
];

async function play(w: World, s: Step) {
  const d = "d" in s ? w.devices[s.d % w.devices.length] : undefined;
  switch (s.t) {
    case "edit":
      return edit(w, w.open(d!).docs, s.what, s.pick, s.op);
    case "save":
      return w.persist(d!);
    case "cycle":
      return w.cycle(d!);
    case "crash": {
      const at = CRASHES[s.at];
      if (at) return w.cycle(d!, { crash: at });
      d!.mem = null;
      return;
    }
    case "behind":
      // Its folder still held the file from before the last writes when it synced: writes lost to it.
      d!.behind =
        w.history.length > s.by ? w.history[w.history.length - 1 - s.by] : null;
      return w.cycle(d!);
    case "putBack":
      if (w.history.length) w.writeFile(w.history[s.i % w.history.length]);
      return;
    case "deleteFile":
      return w.writeFile(null);
    case "junk": {
      const text = w.folder.get(SYNC_FILE);
      w.folder.set(
        SYNC_FILE,
        s.how && text ? text.slice(0, text.length >> 1) : "not a sync file",
      );
      return;
    }
    case "other":
      w.folder.set(`notes-${s.n}.txt`, `another writer's file ${s.n}`);
      return;
    case "forget":
      // sync.json gone while the program was closed.
      d!.mem = null;
      d!.disk.agreement = {};
      d!.disk.device = d!.disk.written = undefined;
      return;
    case "replace":
      if (d!.error !== null && REPLACEABLE.includes(d!.error))
        return w.cycle(d!, { force: true });
  }
}

/** One sequence played out: every step, then settling, then every saved item checked. */
async function playOut(n: number, sequence: Step[]) {
  const w = new World(n);
  for (const s of sequence) await play(w, s);
  const others = [...w.folder.keys()].filter((f) => f !== SYNC_FILE);
  const rounds = await w.settle();
  w.check();
  // Another writer's files are not ours to touch.
  expect([...w.folder.keys()].filter((f) => f !== SYNC_FILE)).toEqual(others);
  return { rounds, cycles: w.cycles };
}

// Sequences this test once shrank to, each a fault mended since.
const FOUND: [string, number, Step[]][] = [
  [
    "a count of a write that a crash kept from the agreement is not used again",
    2,
    [
      { t: "cycle", d: 0 },
      { t: "deleteFile" },
      { t: "crash", d: 0, at: 1 },
      { t: "cycle", d: 1 },
      { t: "deleteFile" },
      { t: "cycle", d: 1 },
      { t: "deleteFile" },
      { t: "edit", d: 0, what: 0, pick: 0, op: 0 },
    ],
  ],
  [
    "a write whose items a crash took from the writer is no ancestor of its next one",
    2,
    [
      { t: "cycle", d: 0 },
      { t: "edit", d: 0, what: 0, pick: 0, op: 0 },
      { t: "crash", d: 0, at: 1 },
      { t: "edit", d: 0, what: 0, pick: 0, op: 0 },
      { t: "cycle", d: 1 },
      { t: "putBack", i: 0 },
    ],
  ],
  [
    "a first meeting drops only an item that differs from the other side's in its id alone",
    2,
    [
      { t: "edit", d: 0, what: 0, pick: 3, op: 0 },
      { t: "edit", d: 0, what: 0, pick: 3, op: 0 },
      { t: "edit", d: 1, what: 0, pick: 3, op: 0 },
      { t: "cycle", d: 1 },
      { t: "cycle", d: 0 },
    ],
  ],
  [
    "a first meeting keeps an item whose twin on the other side merges with an edit here",
    2,
    [
      { t: "edit", d: 0, what: 0, pick: 2, op: 0 },
      { t: "cycle", d: 0 },
      { t: "edit", d: 0, what: 0, pick: 2, op: 0 },
      { t: "behind", d: 0, by: 1 },
      { t: "forget", d: 0 },
      { t: "edit", d: 0, what: 0, pick: 0, op: 1 },
      { t: "behind", d: 0, by: 1 },
    ],
  ],
];

describe("sync against crashes, forks and other writers of its folder", () => {
  it.each(FOUND)("%s", async (_name, n, sequence) => {
    await playOut(n, sequence);
  });

  it(
    `keeps every item a user did not delete, and converges (${RUNS} sequences)`,
    async () => {
      let steps = 0;
      let rounds = 0;
      let cycles = 0;
      const started = performance.now();
      await fc.assert(
        fc.asyncProperty(
          fc.integer({ min: 2, max: 3 }),
          fc.array(step, { maxLength: MAX_STEPS, size: "max" }),
          async (n, sequence) => {
            const played = await playOut(n, sequence);
            rounds += played.rounds;
            cycles += played.cycles;
            steps += sequence.length;
          },
        ),
        { numRuns: RUNS, ...(SEED ? { seed: Number(SEED) } : {}) },
      );
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      console.log(
        `sync adversary: ${RUNS} sequences, ${steps} steps, ${cycles} cycles, ${rounds} settling rounds, ${seconds} s`,
      );
    },
    Math.max(600_000, RUNS * 20),
  );
});
