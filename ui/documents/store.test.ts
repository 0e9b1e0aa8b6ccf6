import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import type { Tab } from "./model";

type StoreModule = typeof import("./store");
type Toasts = typeof import("../platform/pageDialogs");

let shell: FakeShell;
let store: StoreModule;
let toasts: string[];

const tab = (id: string, fields: Partial<Tab> = {}): Tab => ({
  id,
  title: id,
  content: "",
  vars: {},
  anchors: [],
  ...fields,
});

/** Loads the store modules afresh, so each test starts with no pending saves. */
async function fresh(stored?: unknown, images?: unknown) {
  vi.resetModules();
  if (stored !== undefined) shell.disk.set("state.json", { state: stored });
  if (images !== undefined) shell.disk.set("images.json", { state: images });
  store = await import("./store");
  const dialogs: Toasts = await import("../platform/pageDialogs");
  toasts = [];
  dialogs.onToast((t) => toasts.push(`${t.kind}: ${t.msg}`));
  await store.useDocStore.getState().init();
  // The change made by init itself schedules a rewrite; start each case without it.
  await store.flushSaves();
  shell.log = [];
}

const state = () => store.useDocStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem("vl.starter", "done");
  shell = new FakeShell();
  window.__VELLICOR_IPC__ = shell;
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__VELLICOR_IPC__;
});

function stateWith(tabs: Tab[], activeId: string) {
  return { tabs, activeId, library: [], libFolders: [], nodes: [] };
}

describe("closeTab", () => {
  it.each([
    [
      "the active third tab activates the second",
      ["a", "b", "c"],
      "c",
      "c",
      "b",
    ],
    [
      "the active first tab activates the new first",
      ["a", "b", "c"],
      "a",
      "a",
      "b",
    ],
    [
      "the active middle tab activates its left neighbour",
      ["a", "b", "c"],
      "b",
      "b",
      "a",
    ],
    ["a background tab keeps the active one", ["a", "b", "c"], "a", "c", "a"],
  ])("%s", async (_, ids, active, closed, expected) => {
    await fresh(
      stateWith(
        ids.map((id) => tab(id, { content: id })),
        active,
      ),
    );
    state().closeTab(closed);
    expect(state().activeId).toBe(expected);
  });

  it("skips closed tabs when it picks the left neighbour", async () => {
    await fresh(
      stateWith(
        [
          tab("a", { content: "a" }),
          tab("x", { content: "x", open: false }),
          tab("b", { content: "b" }),
        ],
        "b",
      ),
    );
    state().closeTab("b");
    expect(state().activeId).toBe("a");
  });

  it("keeps a tab worth keeping as closed and discards a blank one with its images", async () => {
    await fresh(
      stateWith(
        [
          tab("text", { content: "keep me" }),
          tab("blank", { content: "  \n" }),
        ],
        "text",
      ),
      { blank: { i1: "data:image/png;base64,AA" } },
    );
    vi.setSystemTime(1_000);
    state().closeTab("text");
    state().closeTab("blank");
    const [kept, fresh1] = state().tabs;
    expect(kept).toMatchObject({ id: "text", open: false, closedAt: 1_000 });
    expect(state().tabs).toHaveLength(2);
    expect(state().activeId).toBe(fresh1.id);
    expect(fresh1.content).toBe("");
    expect(fresh1.open).toBeUndefined();
    expect(state().images).toEqual({});
  });

  it("reopens closed tabs newest first, whatever their order in the list", async () => {
    await fresh(
      stateWith(
        [
          tab("older", { content: "1", open: false, closedAt: 100 }),
          tab("newer", { content: "2", open: false, closedAt: 200 }),
          tab("open", { content: "3" }),
        ],
        "open",
      ),
    );
    const { reopenClosedTab: reopen } = await import("./reopen");
    reopen();
    expect(state().activeId).toBe("newer");
    reopen();
    expect(state().activeId).toBe("older");
    expect(state().tabs.every((t) => t.open !== false)).toBe(true);
    // With no closed tab left nothing happens.
    reopen();
    expect(state().activeId).toBe("older");
  });
});

describe("saving", () => {
  it("writes state.json once, 500 ms after the last change, with the newest text", async () => {
    await fresh(stateWith([tab("a")], "a"));
    for (const text of ["H", "He", "Hel", "Hello"]) {
      state().updateTab("a", { content: text });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(shell.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(199);
    expect(shell.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.log).toEqual([
      "set state.json",
      "save state.json",
      "written state.json",
    ]);
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ id: "a", content: "Hello" }],
    });
    // Text changes never rewrite the images.
    expect(shell.log.some((l) => l.includes("images.json"))).toBe(false);
  });

  it("writes the store's fields in the order of the stored record", async () => {
    await fresh(stateWith([tab("a")], "a"));
    state().updateTab("a", { content: "x" });
    await store.flushSaves();
    expect(Object.keys(shell.stored("state.json") as object)).toEqual([
      "tabs",
      "activeId",
      "library",
      "libFolders",
      "nodes",
    ]);
  });

  it("flushSaves writes at once and leaves no timer behind", async () => {
    await fresh(stateWith([tab("a")], "a"));
    state().updateTab("a", { content: "now" });
    state().addImage("a", "missing", "data:image/png;base64,AA");
    await store.flushSaves();
    expect(shell.log).toEqual([
      "set state.json",
      "save state.json",
      "written state.json",
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.log).toHaveLength(3);
  });

  it("keeps a failed write dirty, retries it on the next flush, and toasts once", async () => {
    await fresh(stateWith([tab("a")], "a"));
    shell.failingSaves = 2;
    state().updateTab("a", { content: "first" });
    await vi.advanceTimersByTimeAsync(500);
    state().updateTab("a", { content: "second" });
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "" }],
    });
    expect(toasts).toEqual([expect.stringMatching(/^error: /)]);

    expect(await store.flushSaves()).toBe(true);
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "second" }],
    });
    expect(toasts).toHaveLength(1);

    // After a success, a new failure is news again.
    shell.failingSaves = 1;
    state().updateTab("a", { content: "third" });
    expect(await store.flushSaves()).toBe(false);
    expect(toasts).toHaveLength(2);
  });

  it("starts a file's next write only when the one before it has finished", async () => {
    await fresh(stateWith([tab("a")], "a"));
    let release: () => void = () => {};
    shell.saveGate = () =>
      new Promise<void>((ok) => {
        release = () => {
          shell.saveGate = null;
          ok();
        };
      });
    state().updateTab("a", { content: "slow" });
    await vi.advanceTimersByTimeAsync(500);
    state().updateTab("a", { content: "later" });
    await vi.advanceTimersByTimeAsync(500);
    const flushed = store.flushSaves();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.log).toEqual(["set state.json", "save state.json"]);
    release();
    await flushed;
    expect(shell.log).toEqual([
      "set state.json",
      "save state.json",
      "written state.json",
      "set state.json",
      "save state.json",
      "written state.json",
    ]);
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "later" }],
    });
  });

  it("does not save before the stored state is loaded", async () => {
    vi.resetModules();
    store = await import("./store");
    store.useDocStore.getState().addTab({ content: "too early" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.log).toEqual([]);
  });
});

describe("init", () => {
  it("rewrites both files in their accepted form after a start", async () => {
    vi.resetModules();
    shell.disk.set("state.json", {
      state: { tabs: [{ id: "t", content: "kept", closed: 1 }] },
    });
    store = await import("./store");
    await state().init();
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.stored("state.json")).toMatchObject({
      activeId: "t",
      tabs: [{ id: "t", content: "kept" }],
    });
    expect(shell.stored("images.json")).toEqual({});
  });

  // The page decides by the failure's kind: a message it has never seen, or one that used to mean the
  // other case, changes nothing.
  it.each([null, "Speicher nicht lesbar", "cannot be read: not a JSON object"])(
    "keeps a file in local storage only when there is no store plugin (message %j)",
    async (reworded) => {
    shell.missing = true;
    shell.reworded = reworded;
    localStorage.setItem(
      "vellicor.state.json",
      JSON.stringify(
        stateWith([tab("local", { content: "from storage" })], "local"),
      ),
    );
    await fresh();
    expect(state().activeId).toBe("local");
    state().updateTab("local", { content: "changed" });
    await store.flushSaves();
    expect(
      (JSON.parse(localStorage.getItem("vellicor.state.json")!) as { tabs: Tab[] }).tabs[0].content,
    ).toBe("changed");
    },
  );

  it.each([
    ["state.json", null],
    ["images.json", null],
    ["state.json", "command plugin:store|load not found"],
    ["images.json", "the native command channel is not available"],
  ])(
    "takes no work when %s exists but cannot be read, and loads it once it can (message %j)",
    async (file, reworded) => {
      vi.resetModules();
      shell.reworded = reworded;
      shell.disk.set("state.json", {
        state: stateWith([tab("t", { content: "mine" })], "t"),
      });
      shell.unreadable.add(file);
      store = await import("./store");
      await expect(state().init()).rejects.toThrow(file);
      expect(state()).toMatchObject({ ready: false });
      expect(state().loadError).toContain(file);
      state().addTab({ content: "lost?" });
      await store.flushSaves();
      await vi.advanceTimersByTimeAsync(1000);
      expect(shell.log.filter((l) => !l.startsWith("load"))).toEqual([]);
      expect(localStorage.getItem(`vellicor.${file}`)).toBeNull();

      shell.unreadable.delete(file);
      shell.reworded = null;
      await state().init();
      expect(state()).toMatchObject({ ready: true, loadError: null });
      expect(state().tabs.map((t) => t.content)).toContain("mine");
    },
  );

  it("keeps the original once beside a file whose fields acceptance had to change", async () => {
    const odd = { tabs: { a: 1 }, activeId: 7, library: "none", extra: true };
    await fresh(odd, { t: "not a record" });
    expect(shell.stored("state.json.orig")).toEqual(odd);
    expect(shell.stored("images.json.orig")).toEqual({ t: "not a record" });
    expect(toasts.filter((t) => t.includes("state.json.orig"))).toHaveLength(1);

    // The next start reads the accepted form: no further copy, no notice.
    shell.disk.set("state.json.orig", { state: "first copy" });
    await fresh();
    expect(shell.stored("state.json.orig")).toBe("first copy");
    expect(toasts).toEqual([]);
  });

  it("keeps a copy of its own for every later incident, through the plugin and in local storage", async () => {
    await fresh({ tabs: { a: 1 } });
    const second = { tabs: [{ id: "t", content: { text: "my words" } }] };
    await fresh(second);
    expect(shell.stored("state.json.orig")).toEqual({ tabs: { a: 1 } });
    expect(shell.stored("state.json.orig.2")).toEqual(second);
    expect(toasts.filter((t) => t.includes("state.json.orig.2"))).toHaveLength(
      1,
    );

    shell.missing = true;
    localStorage.setItem("vellicor.state.json", '{"tabs": 5}');
    await fresh();
    localStorage.setItem("vellicor.state.json", '{"tabs": 6}');
    await fresh();
    expect(localStorage.getItem("vellicor.state.json.orig")).toBe(
      '{"tabs": 5}',
    );
    expect(localStorage.getItem("vellicor.state.json.orig.2")).toBe(
      '{"tabs": 6}',
    );
  });

  it("saves nothing over a file of which no copy could be kept", async () => {
    shell.failingCopies = true;
    const odd = { tabs: [{ id: "t", content: { text: "my words" } }] };
    vi.resetModules();
    shell.disk.set("state.json", { state: odd });
    store = await import("./store");
    await expect(state().init()).rejects.toThrow("no copy of it could be kept");
    expect(state().loadError).toContain("state.json");
    state().addTab({ content: "typed" });
    await store.flushSaves();
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.log.filter((l) => l.startsWith("save"))).toEqual([]);
    expect(shell.stored("state.json")).toEqual(odd);

    shell.failingCopies = false;
    await state().init();
    expect(state().ready).toBe(true);
    expect(shell.stored("state.json.orig")).toEqual(odd);
  });

  it("makes no copy of a file that acceptance takes over as it is", async () => {
    await fresh(
      stateWith([tab("a", { content: "x", vars: { v: "1" } })], "a"),
      { a: { i: "data:image/png;base64,AA" } },
    );
    expect(shell.disk.has("state.json.orig")).toBe(false);
    expect(shell.disk.has("images.json.orig")).toBe(false);
    expect(toasts).toEqual([]);
  });

  it.each([
    ["nothing stored, choice not made", null, true],
    ["nothing stored, choice made", "done", false],
  ])(
    "offers the starter choice only on a first start: %s",
    async (_, starter, expected) => {
      if (starter === null) localStorage.removeItem("vl.starter");
      await fresh();
      expect(state()).toMatchObject({ ready: true, starter: expected });
      expect(state().library.length > 0).toBe(!expected);
    },
  );

  it("reports a store that never answers instead of loading forever", async () => {
    vi.resetModules();
    shell.invoke = () => new Promise(() => {});
    store = await import("./store");
    const done = state().init();
    done.catch(() => {});
    await vi.advanceTimersByTimeAsync(store.LOAD_TIMEOUT_MS);
    await expect(done).rejects.toThrow();
    expect(state().ready).toBe(false);
    expect(typeof state().loadError).toBe("string");
  });

  it("waits for a store that answers but takes long to load, as a big one does, and a retry after a timeout loads it", async () => {
    vi.resetModules();
    shell.disk.set("state.json", {
      state: stateWith([tab("big", { content: "x" })], "big"),
    });
    const plain = shell.invoke.bind(shell);
    let silent = true;
    shell.invoke = <T,>(cmd: string, args?: Record<string, unknown>) => {
      if (silent) return new Promise<T>(() => {});
      const answer = plain<T>(cmd, args);
      if (cmd !== "plugin:store|load") return answer;
      // Twice the time limit to read, then the file.
      return new Promise<T>((ok) =>
        setTimeout(() => ok(answer), 2 * store.LOAD_TIMEOUT_MS),
      );
    };
    store = await import("./store");
    const first = state().init();
    first.catch(() => {});
    await vi.advanceTimersByTimeAsync(store.LOAD_TIMEOUT_MS);
    await expect(first).rejects.toThrow();

    silent = false;
    const again = state().init();
    await vi.advanceTimersByTimeAsync(5 * store.LOAD_TIMEOUT_MS);
    await again;
    expect(state()).toMatchObject({ ready: true, loadError: null });
    expect(state().tabs.map((t) => t.id)).toEqual(["big"]);
  });
});

describe("documents", () => {
  it("updateTab with a title ends an automatic title unless it sets one", async () => {
    await fresh(stateWith([tab("a", { autoTitle: true })], "a"));
    state().updateTab("a", { content: "x" });
    expect(state().tabs[0].autoTitle).toBe(true);
    state().updateTab("a", { title: "Mine" });
    expect(state().tabs[0]).not.toHaveProperty("autoTitle");
  });

  it("updateLib records the old content only when the content changes, keeping 100 entries", async () => {
    await fresh(stateWith([tab("a")], "a"));
    const item = state().addLib({ kind: "snippet", title: "B", content: "v0" });
    state().updateLib(item.id, { title: "Renamed" });
    state().updateLib(item.id, { content: "v0" });
    expect(state().library[0].history).toBeUndefined();
    for (let i = 1; i <= 101; i++)
      state().updateLib(item.id, { content: `v${i}` });
    const history = state().library[0].history!;
    expect(history).toHaveLength(100);
    expect(history[0].content).toBe("v100");
    expect(history.at(-1)!.content).toBe("v1");
  });

  it("removeLib refuses a block that a closed tab still references", async () => {
    await fresh(stateWith([tab("a")], "a"));
    const item = state().addLib({
      kind: "snippet",
      title: "B",
      content: "block",
    });
    state().updateTab("a", {
      content: "block",
      anchors: [
        {
          id: "x",
          from: 0,
          to: 5,
          ref: {
            kind: "block",
            srcId: item.id,
            title: "B",
            rev: "1",
            base: "block",
          },
        },
      ],
    });
    state().closeTab("a");
    expect(state().removeLib(item.id)).toBe(false);
    expect(state().library.map((i) => i.id)).toEqual([item.id]);
  });

  it("deleteNode removes a project's subtree, its tabs and images, and its scope on items", async () => {
    await fresh(
      {
        ...stateWith(
          [
            tab("t1", { content: "one" }),
            tab("t2", { content: "two", open: false }),
            tab("loose"),
          ],
          "t1",
        ),
        nodes: [
          { id: "p", parentId: null, kind: "project", name: "P" },
          { id: "f", parentId: "p", kind: "folder", name: "F" },
          { id: "n1", parentId: "f", kind: "prompt", name: "", tabId: "t1" },
          { id: "n2", parentId: "p", kind: "prompt", name: "", tabId: "t2" },
        ],
        library: [
          {
            id: "i",
            kind: "snippet",
            title: "I",
            content: "",
            version: 1,
            projectIds: ["p"],
          },
        ],
      },
      { t1: { a: "data:image/png;base64,AA" } },
    );
    state().deleteNode("p");
    expect(state().nodes).toEqual([]);
    expect(state().tabs.map((t) => t.id)).toEqual(["loose"]);
    expect(state().activeId).toBe("loose");
    expect(state().images).toEqual({});
    expect(state().library[0]).not.toHaveProperty("projectIds");
  });

  it("applySync raises rev only for a tab whose text changed and keeps an equal tab as it was", async () => {
    await fresh({
      ...stateWith(
        [
          tab("same", { content: "s", nodeId: "n1" }),
          tab("changed", { content: "old", nodeId: "n2" }),
        ],
        "same",
      ),
      nodes: [
        { id: "p", parentId: null, kind: "project", name: "P", open: false },
        { id: "n1", parentId: "p", kind: "prompt", name: "", tabId: "same" },
        { id: "n2", parentId: "p", kind: "prompt", name: "", tabId: "changed" },
      ],
    });
    const before = state().tabs[0];
    const doc = (id: string, nodeId: string, content: string) => ({
      id,
      nodeId,
      title: id,
      content,
      vars: {},
      anchors: [],
      images: {},
    });
    state().applySync({
      library: [],
      folders: [],
      nodes: [
        { id: "p", parentId: null, kind: "project", name: "P" },
        { id: "n1", parentId: "p", kind: "prompt", name: "", tabId: "same" },
        { id: "n2", parentId: "p", kind: "prompt", name: "", tabId: "changed" },
        { id: "n3", parentId: "p", kind: "prompt", name: "", tabId: "new" },
      ],
      docs: [
        doc("same", "n1", "s"),
        doc("changed", "n2", "new text"),
        doc("new", "n3", "arrived"),
      ],
    });
    expect(state().tabs[0]).toBe(before);
    expect(state().rev).toEqual({ changed: 1 });
    expect(state().tabs.find((t) => t.id === "new")).toMatchObject({
      open: false,
      content: "arrived",
    });
    expect(state().nodes[0].open).toBe(false);
  });

  it("applySync files a local loose tab that the merge brings as a document, once", async () => {
    await fresh(stateWith([tab("a", { content: "loose" })], "a"));
    state().applySync({
      library: [],
      folders: [],
      nodes: [
        { id: "p", parentId: null, kind: "project", name: "P" },
        { id: "n", parentId: "p", kind: "prompt", name: "", tabId: "a" },
      ],
      docs: [
        {
          id: "a",
          nodeId: "n",
          title: "a",
          content: "loose",
          vars: {},
          anchors: [],
          images: {},
        },
      ],
    });
    expect(state().tabs.map((t) => [t.id, t.nodeId])).toEqual([["a", "n"]]);
    expect(state().activeId).toBe("a");
  });
});
