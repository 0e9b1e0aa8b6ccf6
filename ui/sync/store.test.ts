import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LibraryItem } from "../documents/model";
import { FakeShell } from "../testing/fakeShell";
import { encryptSyncFile, openSyncFile, type SyncRevision } from "./syncFile";
import { eventually } from "../testing/eventually";

/** The shell with files, a secret store and a folder dialog besides the store plugin. */
class SyncShell extends FakeShell {
  files = new Map<string, string>();
  secrets: Map<string, string> | null = new Map();
  writes = 0;
  reads = 0;
  readGate: Promise<void> | null = null;
  onWrite: (() => void) | null = null;
  picked: string | null = "/cloud/";

  override async invoke<T>(
    cmd: string,
    args: Record<string, unknown> = {},
  ): Promise<T> {
    const path = typeof args.path === "string" ? args.path : "";
    const answer = (v: unknown) => v as T;
    switch (cmd) {
      case "plugin:fs|exists":
        return answer(this.files.has(path));
      case "plugin:fs|read_text_file":
        this.reads++;
        if (this.readGate) await this.readGate;
        return answer(this.files.get(path));
      case "plugin:fs|write_text_file":
        this.onWrite?.();
        this.writes++;
        this.files.set(path, String(args.text));
        return answer(null);
      case "plugin:dialog|open":
        return answer(this.picked);
      case "keychain_available":
        return answer(this.secrets !== null);
      case "keychain_get":
        return answer(this.secrets?.get(String(args.id)) ?? null);
      case "keychain_set":
        this.secrets?.set(String(args.id), String(args.secret));
        return answer(null);
      case "keychain_delete":
        this.secrets?.delete(String(args.id));
        return answer(null);
      default:
        return super.invoke<T>(cmd, args);
    }
  }
}

const FILE = "/cloud/vellicor.vlsync";
const KEY = "A".repeat(43);
let shell: SyncShell;

const item = (id: string, title: string): LibraryItem => ({
  id,
  kind: "snippet",
  title,
  content: `${title}!`,
  version: 1,
});

let flushPrevious: (() => Promise<unknown>) | null = null;

/** One device: the page's modules loaded afresh over the given shell. */
async function device(
  library: LibraryItem[],
  config?: unknown,
  documents: Record<string, unknown> | null = {},
) {
  // The device before is done: its pending saves land now, not in the next one's files.
  await flushPrevious?.();
  vi.resetModules();
  // Without documents the device starts as a first start does, with nothing saved.
  if (documents === null) shell.disk.delete("state.json");
  else
    shell.disk.set("state.json", {
      state: {
        tabs: [],
        activeId: "",
        library,
        libFolders: [],
        nodes: [],
        ...documents,
      },
    });
  if (config !== undefined) shell.disk.set("sync.json", { state: config });
  else shell.disk.delete("sync.json");
  const docs = await import("../documents/store");
  const sync = await import("./store");
  flushPrevious = docs.flushSaves;
  await docs.useDocStore.getState().init();
  // The main window reads the configuration first; a device without one is then set up by hand.
  if (config === undefined) await sync.useSyncStore.getState().init();
  return {
    docs: docs.useDocStore,
    sync: sync.useSyncStore,
    startSync: sync.startSync,
  };
}

const fileTitles = async () => {
  const plain = (await openSyncFile(KEY, shell.files.get(FILE)!)) as {
    library: LibraryItem[];
  };
  return plain.library.map((i) => i.title).sort();
};

const syncConfig = () =>
  shell.disk.get("sync.json")?.state as Record<string, unknown> | undefined;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("vl.starter", "done");
  shell = new SyncShell();
  shell.secrets!.set("sync-key", KEY);
  window.__VELLICOR_IPC__ = shell;
});
afterEach(async () => {
  vi.useRealTimers();
  await flushPrevious?.();
  flushPrevious = null;
  delete window.__VELLICOR_IPC__;
});

describe("sync cycle", () => {
  it("does nothing while nothing is configured", async () => {
    const d = await device([item("a", "A")]);
    await d.sync.getState().syncNow();
    window.dispatchEvent(new Event("focus"));
    expect([shell.reads, shell.writes]).toEqual([0, 0]);
    expect(d.sync.getState().last).toBeNull();
  });

  it("drops a trigger that arrives while a cycle runs", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(shell.files.has(FILE)).toBe(true));
    await eventually(() => expect(a.sync.getState().busy).toBe(false));
    let open!: () => void;
    shell.readGate = new Promise((r) => (open = r));
    const first = a.sync.getState().syncNow();
    await eventually(() => expect(shell.reads).toBe(1));
    await a.sync.getState().syncNow();
    open();
    await first;
    expect(shell.reads).toBe(1);
  });

  it("takes over a block, writes nothing when the merge equals the file, and then ends at the shortcut", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const written = shell.files.get(FILE);

    const b = await device([]);
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    expect(b.docs.getState().library.map((i) => i.title)).toEqual(["A"]);
    expect(shell.files.get(FILE)).toBe(written);
    expect(syncConfig()?.lastText).toBe(written);

    const saved = JSON.stringify(syncConfig());
    const lastBefore = b.sync.getState().last;
    await new Promise((r) => setTimeout(r, 2));
    await b.sync.getState().syncNow();
    expect(shell.writes).toBe(1);
    expect(b.sync.getState().last).toBeGreaterThan(lastBefore!);
    expect(JSON.stringify(syncConfig())).toBe(saved);
  });

  it("keeps the name and count of each write in sync.json before the file is written", async () => {
    const seen: unknown[] = [];
    shell.onWrite = () => {
      const c = syncConfig();
      seen.push(c && [c.device, c.written]);
    };
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    a.docs.getState().addLib({ kind: "snippet", title: "B", content: "b" });
    await a.sync.getState().syncNow();
    const { device: name, revision } = syncConfig() as {
      device: string;
      revision: { clock: Record<string, number> };
    };
    expect(seen).toEqual([
      [name, 1],
      [name, 2],
    ]);
    expect(revision.clock).toEqual({ [name]: 2 });

    // A write that a crash kept from the agreement: the next one goes out under a new name.
    const config = syncConfig()!;
    a.docs.getState().addLib({ kind: "snippet", title: "C", content: "c" });
    const b = await device(a.docs.getState().library, { ...config, written: 3 });
    await b.sync.getState().init();
    await eventually(() => expect(seen).toHaveLength(3));
    await eventually(() => expect(b.sync.getState().busy).toBe(false));
    const after = syncConfig() as typeof config & {
      revision: { clock: Record<string, number> };
    };
    expect(after.device).not.toBe(name);
    expect(after.revision.clock).toEqual({ [name]: 2, [after.device as string]: 1 });
  });

  it("keeps one copy of a starter block that a second device holds under another id", async () => {
    const a = await device([item("s1", "Starter"), item("a", "Only A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([item("s2", "Starter"), item("b", "Only B")]);
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    expect(
      b.docs
        .getState()
        .library.map((i) => i.title)
        .sort(),
    ).toEqual(["Only A", "Only B", "Starter"]);
  });

  it("keeps the puller's tab order when the other device changes the tree and reorders its own tabs", async () => {
    const tab = (id: string, nodeId?: string) => ({
      id,
      title: id,
      content: "",
      vars: {},
      anchors: [],
      ...(nodeId ? { nodeId } : {}),
    });
    const prompt = (n: number) => ({
      id: `n${n}`,
      parentId: "p",
      kind: "prompt",
      name: "",
      tabId: `t${n}`,
    });
    const b = await device([], undefined, {
      tabs: [tab("t1", "n1"), tab("t2", "n2"), tab("t3", "n3"), tab("loose")],
      activeId: "t3",
      nodes: [
        { id: "p", parentId: null, kind: "project", name: "P" },
        prompt(1),
        prompt(2),
        prompt(3),
      ],
    });
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    const { tabs, activeId, nodes, library, libFolders } = b.docs.getState();
    const onB = syncConfig()!;

    const a = await device([]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    a.docs.getState().addFolder("p", "New folder");
    // A's own tab order differs: its third prompt comes first there.
    a.docs.setState((s) => ({
      tabs: [...s.tabs.filter((t) => t.id === "t3"), ...s.tabs.filter((t) => t.id !== "t3")],
    }));
    a.docs.getState().addPrompt("p", "From A");
    await a.sync.getState().syncNow();
    expect(a.sync.getState().errorCode).toBeNull();

    const b2 = await device(library, onB, { tabs, activeId, nodes, libFolders });
    await b2.sync.getState().init();
    await eventually(() => expect(b2.sync.getState().last).not.toBe(onB.last));
    expect(b2.sync.getState().errorCode).toBeNull();
    const after = b2.docs.getState().tabs.map((t) => t.id);
    expect(after.slice(0, 4)).toEqual(["t1", "t2", "t3", "loose"]);
    expect(after).toHaveLength(5);
    expect(b2.docs.getState().nodes.some((n) => n.name === "New folder")).toBe(true);
    // Settled: another cycle on either side writes nothing.
    const writes = shell.writes;
    await b2.sync.getState().syncNow();
    expect(shell.writes).toBe(writes);
  });

  it("shows the key failure and leaves file and documents alone", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const written = shell.files.get(FILE);
    shell.secrets!.set("sync-key", "B".repeat(43));
    const b = await device([item("b", "B")]);
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().errorCode).toBe("key"));
    expect(shell.files.get(FILE)).toBe(written);
    expect(b.docs.getState().library.map((i) => i.title)).toEqual(["B"]);
    expect(syncConfig()).toEqual({ dir: "/cloud/" });
  });

  it("syncs 5 s after a document change", async () => {
    const a = await device([], { dir: "/cloud/" });
    a.startSync();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const writes = shell.writes;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    a.docs.getState().addLib({ kind: "snippet", title: "New", content: "n" });
    await vi.advanceTimersByTimeAsync(4_900);
    expect(shell.writes).toBe(writes);
    await vi.advanceTimersByTimeAsync(200);
    await eventually(() => expect(shell.writes).toBe(writes + 1));
  });
});

describe("a file that is not what was last agreed on", () => {
  const titles = (d: Awaited<ReturnType<typeof device>>) =>
    d.docs
      .getState()
      .library.map((i) => i.title)
      .sort();
  const cycle = async (d: Awaited<ReturnType<typeof device>>) => {
    await d.sync.getState().syncNow();
    expect(d.sync.getState().busy).toBe(false);
  };

  it("stops at an older copy put back, deleting nothing, and replaces it only when asked", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const old = shell.files.get(FILE)!;
    a.docs.getState().addLib({ kind: "snippet", title: "Y", content: "y" });
    await cycle(a);
    const current = shell.files.get(FILE)!;
    expect(await fileTitles()).toEqual(["X", "Y"]);

    shell.files.set(FILE, old);
    await cycle(a);
    expect(a.sync.getState().errorCode).toBe("stale");
    expect(a.sync.getState().error).toMatch(/older than the state/);
    expect(titles(a)).toEqual(["X", "Y"]);
    expect(shell.files.get(FILE)).toBe(old);

    // Put right again, the cycle goes on as before.
    shell.files.set(FILE, current);
    await cycle(a);
    expect(a.sync.getState().errorCode).toBeNull();

    shell.files.set(FILE, old);
    await cycle(a);
    expect(a.sync.getState().errorCode).toBe("stale");
    await a.sync.getState().syncNow({ force: true });
    expect(a.sync.getState().errorCode).toBeNull();
    expect(await fileTitles()).toEqual(["X", "Y"]);
    await cycle(a);
    expect(a.sync.getState().errorCode).toBeNull();
  });

  it("merges two heads written on one agreed state, deleting nothing either side never saw", async () => {
    const a = await device([item("x", "X"), item("w", "W")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const agreed = syncConfig()!;
    const r1 = shell.files.get(FILE)!;
    // A writes on top of R1 ...
    a.docs.getState().addLib({ kind: "snippet", title: "A new", content: "a" });
    await cycle(a);
    const onA = syncConfig()!;
    const r2a = shell.files.get(FILE)!;
    // ... and so does B, whose folder still held R1; B also deletes W.
    shell.files.set(FILE, r1);
    const b = await device([item("x", "X"), item("b", "B new")], agreed);
    await b.sync.getState().init();
    await eventually(() => expect(shell.files.get(FILE)).not.toBe(r1));
    await eventually(() => expect(b.sync.getState().busy).toBe(false));
    const onB = syncConfig()!;
    expect(await fileTitles()).toEqual(["B new", "X"]);

    // A meets B's head: neither descends from the other.
    const a2 = await device(
      a.docs.getState().library.filter((i) => i.title !== "X"),
      onA,
    );
    expect(shell.files.get(FILE)).not.toBe(r2a);
    await a2.sync.getState().init();
    await eventually(() => expect(a2.sync.getState().last).not.toBe(onA.last));
    expect(a2.sync.getState()).toMatchObject({ errorCode: null, forked: true });
    // X, deleted on A and unchanged by B, goes; W, which B deleted, comes back
    // rather than vanishing without a word; both new blocks stay.
    expect(titles(a2)).toEqual(["A new", "B new", "W"]);
    expect(await fileTitles()).toEqual(["A new", "B new", "W"]);

    const b2 = await device(b.docs.getState().library, onB);
    await b2.sync.getState().init();
    await eventually(() => expect(b2.sync.getState().last).not.toBe(onB.last));
    expect(b2.sync.getState()).toMatchObject({ errorCode: null, forked: false });
    expect(titles(b2)).toEqual(["A new", "B new", "W"]);
  });

  it("merges a file written anew after it was deleted with what this device wrote before", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const agreed = syncConfig()!;
    const b = await device([item("x", "X"), item("b", "B new")], agreed);
    await b.sync.getState().init();
    await eventually(() => expect(syncConfig()?.revision).not.toEqual(agreed.revision));
    const onB = syncConfig()!;
    // The file goes; A, which never saw B's write, writes its own state anew.
    shell.files.delete(FILE);
    const a2 = await device([item("x", "X"), item("a", "A new")], agreed);
    await a2.sync.getState().init();
    await eventually(() => expect(shell.files.has(FILE)).toBe(true));
    await eventually(() => expect(a2.sync.getState().busy).toBe(false));

    const b2 = await device(b.docs.getState().library, onB);
    await b2.sync.getState().init();
    await eventually(() => expect(b2.sync.getState().last).not.toBe(onB.last));
    expect(b2.sync.getState()).toMatchObject({ errorCode: null, forked: true });
    expect(titles(b2)).toEqual(["A new", "B new", "X"]);
    expect(await fileTitles()).toEqual(["A new", "B new", "X"]);
  });

  it("replaces the file with a clock only past what this device took in", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const agreed = syncConfig()!;
    const b = await device([item("x", "X"), item("b", "B new")], agreed);
    await b.sync.getState().init();
    await eventually(() => expect(syncConfig()?.revision).not.toEqual(agreed.revision));
    const onB = syncConfig()!;
    // A file B never wrote is put in its place, and A replaces it by hand.
    shell.files.set(FILE, "not a sync file");
    const a2 = await device([item("x", "X"), item("a", "A new")], agreed);
    await a2.sync.getState().init();
    await eventually(() => expect(a2.sync.getState().errorCode).toBe("format"));
    await a2.sync.getState().syncNow({ force: true });
    expect(a2.sync.getState().errorCode).toBeNull();

    const b2 = await device(b.docs.getState().library, onB);
    await b2.sync.getState().init();
    await eventually(() => expect(b2.sync.getState().last).not.toBe(onB.last));
    expect(titles(b2)).toEqual(["A new", "B new", "X"]);
  });

  it("takes a file without a revision as before once, then gives it one", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    // What the version before wrote: the same state, no revision, and an agreement without one.
    const { revision: _r, ...older } = syncConfig()!;
    shell.files.set(FILE, await encryptSyncFile(KEY, older.base as never));
    const b = await device([item("x", "X"), item("y", "Y")], older);
    await b.sync.getState().init();
    await eventually(() => expect(syncConfig()?.revision).toBeDefined());
    expect(b.sync.getState().errorCode).toBeNull();
    expect(await fileTitles()).toEqual(["X", "Y"]);
    const plain = (await openSyncFile(KEY, shell.files.get(FILE)!)) as {
      revision?: unknown;
    };
    expect(plain.revision).toHaveProperty("clock", expect.any(Object));
    expect(syncConfig()?.revision).toEqual(plain.revision);
  });

  it("neither takes in nor deletes over a wrong-typed element of a sealed file", async () => {
    const a = await device([item("x", "X"), item("w", "W")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const agreed = syncConfig()!;
    const plain = (await openSyncFile(KEY, shell.files.get(FILE)!)) as Record<
      string,
      unknown
    > & { revision: SyncRevision };
    plain.library = [
      { ...item("x", "X"), title: 5, content: { text: "?" } },
      { ...item("n", "N"), content: { text: "?" } },
    ];
    plain.revision = {
      id: "later",
      clock: { ...plain.revision.clock, other: 1 },
    };
    shell.files.set(FILE, await encryptSyncFile(KEY, plain as never));
    const b = await device([item("x", "X")], agreed);
    await b.sync.getState().init();
    const sealed = shell.files.get(FILE);
    await eventually(() => expect(syncConfig()?.lastText).toBe(sealed));
    expect(b.sync.getState().errorCode).toBeNull();
    // W was deleted over there; X, broken there, stands as agreed; N never gets in.
    expect(b.docs.getState().library).toEqual([item("x", "X")]);
  });
});

describe("what the cycle leaves behind at any moment", () => {
  it("saves the documents a cycle took in before the base agreed on them", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([]);
    shell.log.length = 0;
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    const written = shell.log.filter((l) => l.startsWith("written"));
    // Killed right after the base is written, a restart still reads A's block.
    expect(written.indexOf("written state.json")).toBeGreaterThanOrEqual(0);
    expect(written.indexOf("written state.json")).toBeLessThan(
      written.lastIndexOf("written sync.json"),
    );
  });

  it("agrees on nothing while the starter choice, and with it every save, is still open", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const reads = shell.reads;
    localStorage.removeItem("vl.starter");
    const b = await device([], { dir: "/cloud/" }, null);
    expect(b.docs.getState().starter).toBe(true);
    await b.sync.getState().init();
    expect(shell.reads).toBe(reads);
    await b.docs.getState().applyStarter(null);
    await b.sync.getState().syncNow();
    expect(b.docs.getState().library.map((i) => i.title)).toEqual(["A"]);
  });

  it("takes no base as agreed on documents that started from nothing", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([]);
    await b.sync.getState().chooseFolder();
    await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    // B's documents are lost, its sync.json is not.
    const b2 = await device([], syncConfig(), null);
    await b2.docs.getState().applyStarter(null);
    await b2.sync.getState().init();
    await eventually(() => expect(b2.sync.getState().busy).toBe(false));
    await eventually(() => expect(syncConfig()?.base).toBeDefined());
    expect(b2.docs.getState().library.map((i) => i.title)).toContain("A");
    expect(await fileTitles()).toContain("A");
  });

  it("keeps the agreed base when the documents cannot be saved", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([], { dir: "/cloud/" });
    shell.failingSaves = 1;
    await b.sync.getState().init();
    await eventually(() => expect(b.sync.getState().errorCode).toBe("unsaved"));
    expect(syncConfig()).toEqual({ dir: "/cloud/" });
    expect(b.sync.getState().error).toMatch(/could not be saved/);
  });

  it("merges into the documents as they are when the merge lands", async () => {
    const filed = {
      tabs: [{ id: "t", nodeId: "n", title: "T", content: "ab", vars: {}, anchors: [] }],
      activeId: "t",
      nodes: [
        { id: "p", parentId: null, kind: "project", name: "P" },
        { id: "n", parentId: "p", kind: "prompt", name: "", tabId: "t" },
      ],
    };
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await eventually(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([], undefined, filed);
    // Keys typed while the file is being opened.
    const decrypt = crypto.subtle.decrypt.bind(crypto.subtle);
    const spy = vi.spyOn(crypto.subtle, "decrypt").mockImplementation(async (...args) => {
      const plain = await decrypt(...args);
      b.docs.getState().updateTab("t", { content: "abcd" });
      return plain;
    });
    try {
      await b.sync.getState().chooseFolder();
      await eventually(() => expect(b.sync.getState().last).not.toBeNull());
    } finally {
      spy.mockRestore();
    }
    const tab = b.docs.getState().tabs.find((t) => t.id === "t")!;
    expect(tab.content).toBe("abcd");
    expect(b.docs.getState().rev.t ?? 0).toBe(0);
    expect(b.docs.getState().library.map((i) => i.title)).toEqual(["X"]);
  });
});

describe("a faulty sync.json", () => {
  it("keeps a copy of a wrong-typed revision, says so and starts over without deleting", async () => {
    const toasts: string[] = [];
    const { onToast } = await import("../platform/pageDialogs");
    const off = onToast((t) => toasts.push(t.msg));
    try {
      const a = await device([item("x", "X")]);
      await a.sync.getState().chooseFolder();
      await eventually(() => expect(a.sync.getState().last).not.toBeNull());
      const r1 = shell.files.get(FILE)!;
      a.docs.getState().addLib({ kind: "snippet", title: "Later", content: "l" });
      await a.sync.getState().syncNow();
      const agreed = syncConfig()! as { revision: SyncRevision };
      const clock = Object.fromEntries(
        Object.entries(agreed.revision.clock).map(([d, n]) => [d, String(n)]),
      );
      const broken = { ...agreed, revision: { ...agreed.revision, clock } };
      // The old copy is put back as well.
      shell.files.set(FILE, r1);
      const a2 = await device(a.docs.getState().library, broken);
      const { onToast: onToast2 } = await import("../platform/pageDialogs");
      const off2 = onToast2((t) => toasts.push(t.msg));
      try {
        await a2.sync.getState().init();
        await eventually(() => expect(a2.sync.getState().busy).toBe(false));
        await eventually(() => expect(shell.files.get(FILE)).not.toBe(r1));
      } finally {
        off2();
      }
      expect(shell.disk.get("sync.json.orig")?.state).toEqual(broken);
      expect(toasts.join()).toMatch(/original was kept as sync\.json\.orig/);
      expect(a2.docs.getState().library.map((i) => i.title).sort()).toEqual([
        "Later",
        "X",
      ]);
    } finally {
      off();
    }
  });

  it.each([
    ["a text", "nonsense"],
    ["a folder that is a number", { dir: 5 }],
    ["a base that is a list", { dir: "/cloud/", base: [] }],
    ["a time that is a text", { dir: "/cloud/", last: "today" }],
  ])("keeps a copy of %s", async (_name, stored) => {
    await device([item("x", "X")], stored);
    const { useSyncStore } = await import("./store");
    await useSyncStore.getState().init();
    expect(shell.disk.get("sync.json.orig")?.state).toEqual(stored);
  });
});

describe("secrets", () => {
  it("moves tokens found in sync.json into the secret store", async () => {
    const d = await device([], {
      google: { email: "a@b.c", refresh: "R", access: "X", exp: 5 },
    });
    await d.sync.getState().init();
    expect(JSON.parse(shell.secrets!.get("sync-google")!)).toEqual({
      refresh: "R",
      access: "X",
      exp: 5,
    });
    expect(syncConfig()).toEqual({ google: { email: "a@b.c" } });
    expect(d.sync.getState().account).toBe("a@b.c");
  });

  it("keeps a new key for the session only without a secret store, and never in the store files", async () => {
    shell.secrets = null;
    const d = await device([item("a", "A")]);
    expect(d.sync.getState().hasKey).toBe(false);
    const key = await d.sync.getState().createKey();
    expect(key).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(d.sync.getState()).toMatchObject({
      hasKey: true,
      keySessionOnly: true,
    });
    await d.sync.getState().chooseFolder();
    await eventually(() => expect(d.sync.getState().last).not.toBeNull());
    const stored =
      JSON.stringify([...shell.disk.values()]) +
      JSON.stringify({ ...localStorage });
    expect(stored).not.toContain(key);
    const again = await device([]);
    expect(again.sync.getState().hasKey).toBe(false);
  });

  it.each([
    ["a key of the right form", KEY.slice(0, 42) + "E", true],
    ["surrounding blanks", ` ${KEY} `, true],
    ["a short word", "horse", false],
    ["a last character with spare bits", KEY.slice(0, 42) + "B", false],
    ["standard base64", KEY.slice(0, 41) + "+A", false],
  ])("takes %s: %s", async (_name, text, ok) => {
    shell.secrets!.clear();
    const d = await device([]);
    expect(await d.sync.getState().useKey(text)).toBe(ok);
    expect(shell.secrets!.has("sync-key")).toBe(ok);
  });
});
