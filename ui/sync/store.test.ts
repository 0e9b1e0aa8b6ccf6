import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LibraryItem } from "../documents/model";
import { FakeShell } from "../testing/fakeShell";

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
    const path = String(args.path ?? "");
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
