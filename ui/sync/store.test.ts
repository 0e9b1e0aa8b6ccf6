import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LibraryItem } from "../documents/model";
import { FakeShell } from "../testing/fakeShell";
import { encryptSyncFile, openSyncFile, type SyncRevision } from "./syncFile";

/** The shell with files, a secret store and a folder dialog besides the store plugin. */
class SyncShell extends FakeShell {
  files = new Map<string, string>();
  secrets: Map<string, string> | null = new Map();
  writes = 0;
  reads = 0;
  readGate: Promise<void> | null = null;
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
async function device(library: LibraryItem[], config?: unknown) {
  // The device before is done: its pending saves land now, not in the next one's files.
  await flushPrevious?.();
  vi.resetModules();
  shell.disk.set("state.json", {
    state: { tabs: [], activeId: "", library, libFolders: [], nodes: [] },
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
    await vi.waitFor(() => expect(shell.files.has(FILE)).toBe(true));
    await vi.waitFor(() => expect(a.sync.getState().busy).toBe(false));
    let open!: () => void;
    shell.readGate = new Promise((r) => (open = r));
    const first = a.sync.getState().syncNow();
    await vi.waitFor(() => expect(shell.reads).toBe(1));
    await a.sync.getState().syncNow();
    open();
    await first;
    expect(shell.reads).toBe(1);
  });

  it("takes over a block, writes nothing when the merge equals the file, and then ends at the shortcut", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    const written = shell.files.get(FILE);

    const b = await device([]);
    await b.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(b.sync.getState().last).not.toBeNull());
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

  it("keeps one copy of a starter block that a second device holds under another id", async () => {
    const a = await device([item("s1", "Starter"), item("a", "Only A")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    const b = await device([item("s2", "Starter"), item("b", "Only B")]);
    await b.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(b.sync.getState().last).not.toBeNull());
    expect(
      b.docs
        .getState()
        .library.map((i) => i.title)
        .sort(),
    ).toEqual(["Only A", "Only B", "Starter"]);
  });

  it("shows the key failure and leaves file and documents alone", async () => {
    const a = await device([item("a", "A")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    const written = shell.files.get(FILE);
    shell.secrets!.set("sync-key", "B".repeat(43));
    const b = await device([item("b", "B")]);
    await b.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(b.sync.getState().errorCode).toBe("key"));
    expect(shell.files.get(FILE)).toBe(written);
    expect(b.docs.getState().library.map((i) => i.title)).toEqual(["B"]);
    expect(syncConfig()).toEqual({ dir: "/cloud/" });
  });

  it("syncs 5 s after a document change", async () => {
    const a = await device([], { dir: "/cloud/" });
    a.startSync();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    const writes = shell.writes;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    a.docs.getState().addLib({ kind: "snippet", title: "New", content: "n" });
    await vi.advanceTimersByTimeAsync(4_900);
    expect(shell.writes).toBe(writes);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitFor(() => expect(shell.writes).toBe(writes + 1));
  });
});

describe("a file that is not what was last agreed on", () => {
  const titles = (d: Awaited<ReturnType<typeof device>>) =>
    d.docs
      .getState()
      .library.map((i) => i.title)
      .sort();
  const fileTitles = async () => {
    const plain = (await openSyncFile(KEY, shell.files.get(FILE)!)) as {
      library: LibraryItem[];
    };
    return plain.library.map((i) => i.title).sort();
  };
  const cycle = async (d: Awaited<ReturnType<typeof device>>) => {
    await d.sync.getState().syncNow();
    expect(d.sync.getState().busy).toBe(false);
  };

  it("stops at an older copy put back, deleting nothing, and replaces it only when asked", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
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

  it("stops at a file written from another state than the agreed one", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    const agreed = syncConfig()!;
    const b = await device([item("x", "X")], agreed);
    // Another device writes its own state at the agreed clock without having read the file.
    const revision = agreed.revision as { clock: Record<string, number> };
    shell.files.set(
      FILE,
      await encryptSyncFile(
        KEY,
        { library: [item("z", "Z")], folders: [], nodes: [], docs: [] },
        { id: "another write", clock: revision.clock },
      ),
    );
    await b.sync.getState().init();
    await vi.waitFor(() => expect(b.sync.getState().errorCode).toBe("stale"));
    expect(titles(b)).toEqual(["X"]);
  });

  it("takes a file without a revision as before once, then gives it one", async () => {
    const a = await device([item("x", "X")]);
    await a.sync.getState().chooseFolder();
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
    // What the version before wrote: the same state, no revision, and an agreement without one.
    const { revision: _r, ...older } = syncConfig()!;
    shell.files.set(FILE, await encryptSyncFile(KEY, older.base as never));
    const b = await device([item("x", "X"), item("y", "Y")], older);
    await b.sync.getState().init();
    await vi.waitFor(() => expect(syncConfig()?.revision).toBeDefined());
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
    await vi.waitFor(() => expect(a.sync.getState().last).not.toBeNull());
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
    await vi.waitFor(() => expect(syncConfig()?.lastText).toBe(sealed));
    expect(b.sync.getState().errorCode).toBeNull();
    // W was deleted over there; X, broken there, stands as agreed; N never gets in.
    expect(b.docs.getState().library).toEqual([item("x", "X")]);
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
    await vi.waitFor(() => expect(d.sync.getState().last).not.toBeNull());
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
