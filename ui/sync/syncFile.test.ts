import { describe, expect, it } from "vitest";
import type { Tab } from "../documents/model";
import { canonicalJson } from "./merge";
import type { SyncedState } from "./syncedState";
import {
  cleanSyncedState,
  decryptSyncFile,
  descends,
  encryptSyncFile,
  nextClock,
  openSyncFile,
  readRevision,
  fromBase64,
  gzipText,
  syncFingerprint,
  toBase64,
  toSyncedState,
} from "./syncFile";
import { jsonObject } from "../testing/json";

const KEY = "k".repeat(43);
const state: SyncedState = {
  library: [
    {
      id: "b1",
      kind: "snippet",
      title: "Größe ✓",
      content: "x".repeat(70_000),
      version: 2,
    },
  ],
  folders: [{ id: "f1", name: "Folder" }],
  nodes: [
    { id: "p1", parentId: null, kind: "project", name: "P" },
    { id: "n1", parentId: "p1", kind: "prompt", name: "", tabId: "t1" },
  ],
  docs: [
    {
      id: "t1",
      nodeId: "n1",
      title: "T",
      content: "c",
      vars: {},
      anchors: [],
      images: {},
    },
  ],
};

/** Replaces one base64 character by another that keeps the text decodable. */
function flip(text: string, at: number) {
  return (
    text.slice(0, at) + (text[at] === "A" ? "B" : "A") + text.slice(at + 1)
  );
}

async function fileWith(change: (f: Record<string, unknown>) => void) {
  const f = jsonObject(await encryptSyncFile(KEY, state));
  change(f);
  return JSON.stringify(f);
}

async function sealedPlain(plain: Uint8Array<ArrayBuffer>) {
  const salt = new Uint8Array(16);
  const iv = new Uint8Array(12);
  const base = await crypto.subtle.importKey(
    "raw",
    new TextEncoder().encode(KEY),
    "HKDF",
    false,
    ["deriveKey"],
  );
  const aes = await crypto.subtle.deriveKey(
    {
      name: "HKDF",
      hash: "SHA-256",
      salt,
      info: new TextEncoder().encode("vellicor-sync-v1"),
    },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt"],
  );
  const data = new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-GCM", iv }, aes, plain),
  );
  return JSON.stringify({
    format: "vellicor-sync",
    v: 1,
    salt: toBase64(salt),
    iv: toBase64(iv),
    data: toBase64(data),
  });
}

const gzip = gzipText;

describe("sync file", () => {
  it("reads back what it wrote, fresh salt and IV each time", async () => {
    const a = await encryptSyncFile(KEY, state);
    const b = await encryptSyncFile(KEY, state);
    expect(a).not.toBe(b);
    expect(Object.keys(jsonObject(a))).toEqual([
      "format",
      "v",
      "salt",
      "iv",
      "data",
      "keyId",
    ]);
    expect(jsonObject(a).keyId).toBe(await syncFingerprint(KEY));
    expect(fromBase64(jsonObject(a).salt as string)).toHaveLength(16);
    expect(canonicalJson(await decryptSyncFile(KEY, a))).toBe(
      canonicalJson(state),
    );
  });

  it.each<[string, () => Promise<string>, string]>([
    ["not JSON", async () => "{", "format"],
    ["other format", () => fileWith((f) => (f.format = "other")), "format"],
    [
      "format is checked before v",
      () => fileWith((f) => ((f.format = "x"), (f.v = 2))),
      "format",
    ],
    ["empty salt", () => fileWith((f) => (f.salt = "")), "format"],
    ["no data", () => fileWith((f) => delete f.data), "format"],
    ["v 2", () => fileWith((f) => (f.v = 2)), "newer"],
    ["v as text", () => fileWith((f) => (f.v = "1")), "newer"],
    ["undecodable base64", () => fileWith((f) => (f.iv = "!!!!")), "corrupt"],
    [
      "short IV",
      () => fileWith((f) => (f.iv = toBase64(new Uint8Array(8)))),
      "corrupt",
    ],
    [
      "short data",
      () => fileWith((f) => (f.data = toBase64(new Uint8Array(15)))),
      "corrupt",
    ],
    ["other key", async () => encryptSyncFile("o".repeat(43), state), "key"],
    // The file names its key: a changed byte under this device's key is damage.
    [
      "one character of data",
      () => fileWith((f) => (f.data = flip(f.data as string, 5))),
      "corrupt",
    ],
    [
      "one character of iv",
      () => fileWith((f) => (f.iv = flip(f.iv as string, 2))),
      "corrupt",
    ],
    [
      "one character of salt",
      () => fileWith((f) => (f.salt = flip(f.salt as string, 2))),
      "corrupt",
    ],
    [
      "data cut in half",
      () =>
        fileWith((f) => {
          const data = f.data as string;
          f.data = data.slice(0, Math.floor(data.length / 8) * 4);
        }),
      "corrupt",
    ],
    [
      "a changed byte in a file that names no key",
      () =>
        fileWith((f) => {
          f.data = flip(f.data as string, 5);
          delete f.keyId;
        }),
      "key",
    ],
    [
      "a changed byte in a file that names another key",
      () =>
        fileWith((f) => {
          f.data = flip(f.data as string, 5);
          f.keyId = "0000-0000";
        }),
      "key",
    ],
    [
      "plaintext not gzip",
      () => sealedPlain(new TextEncoder().encode("{}")),
      "corrupt",
    ],
    ["gzip of no JSON", async () => sealedPlain(await gzip("nope")), "corrupt"],
  ])("%s → %s", async (_name, make, code) => {
    await expect(decryptSyncFile(KEY, await make())).rejects.toThrow(code);
  });

  it("takes only arrays, and drops elements with fields of the wrong type", async () => {
    const plain = await gzip(
      JSON.stringify({
        library: { not: "a list" },
        folders: [
          { id: "f", name: "ok" },
          { id: 3, name: "bad" },
        ],
        nodes: [
          { id: "n", parentId: null, kind: "project", name: "ok" },
          { id: "m", parentId: null, kind: "weird", name: "bad" },
        ],
        docs: [
          {
            id: "d",
            nodeId: "n",
            title: "t",
            content: "c",
            vars: {},
            anchors: [],
            images: {},
          },
          {
            id: "e",
            nodeId: "n",
            title: "t",
            content: 5,
            vars: {},
            anchors: [],
            images: {},
          },
          {
            id: "g",
            nodeId: "n",
            title: "t",
            content: "c",
            vars: { a: 1 },
            anchors: [],
            images: {},
          },
        ],
      }),
    );
    const read = await decryptSyncFile(KEY, await sealedPlain(plain));
    expect(read.library).toEqual([]);
    expect(read.folders.map((f) => f.id)).toEqual(["f"]);
    expect(read.nodes.map((n) => n.id)).toEqual(["n"]);
    expect(read.docs.map((d) => d.id)).toEqual(["d"]);
  });

  it("shows the key's fingerprint as two groups of four hex digits", async () => {
    expect(await syncFingerprint("correct horse")).toBe("D8F4-B53C");
  });
});

describe("synced elements, taken by the store's own rules", () => {
  const item = state.library[0];
  const folder = state.folders[0];
  const project = state.nodes[0];
  const doc = state.docs[0];
  const ref = { kind: "block", srcId: "b1", title: "B", rev: "2", base: "c" };
  type Collection = keyof SyncedState;

  // Each element keeps the id of one in `state`, so the agreed state has one to put in its place.
  it.each<[string, Collection, Record<string, unknown>]>([
    ["a block whose title is a number", "library", { ...item, title: 5 }],
    [
      "a block whose content is an object",
      "library",
      { ...item, content: { text: "x" } },
    ],
    ["a block of an unknown kind", "library", { ...item, kind: "macro" }],
    ["a block at version 0", "library", { ...item, version: 0 }],
    [
      "a block with a broken history entry",
      "library",
      { ...item, history: [{ v: 1, title: "t", content: "c", at: "now" }] },
    ],
    [
      "a block whose projects are a text",
      "library",
      { ...item, projectIds: "p1" },
    ],
    ["a block whose folder is a number", "library", { ...item, folderId: 3 }],
    ["a block whose origin is a list", "library", { ...item, origin: [] }],
    ["a folder whose name is a number", "folders", { ...folder, name: 4 }],
    ["a node of an unknown kind", "nodes", { ...project, kind: "area" }],
    [
      "a folder node at the top of the tree",
      "nodes",
      { ...project, kind: "folder" },
    ],
    ["a node whose name is a number", "nodes", { ...project, name: 7 }],
    ["a prompt node without its tab", "nodes", { ...state.nodes[1], tabId: 9 }],
    ["a doc whose content is an object", "docs", { ...doc, content: { a: 1 } }],
    ["a doc whose title is a number", "docs", { ...doc, title: 1 }],
    ["a doc with a number as a variable", "docs", { ...doc, vars: { a: 1 } }],
    ["a doc whose variables are a list", "docs", { ...doc, vars: ["a"] }],
    [
      "a doc with an anchor past its content",
      "docs",
      { ...doc, anchors: [{ id: "a", from: 0, to: 9 }] },
    ],
    [
      "a doc whose reference gives its revision as a number",
      "docs",
      {
        ...doc,
        anchors: [{ id: "a", from: 0, to: 1, ref: { ...ref, rev: 2 } }],
      },
    ],
    [
      "a doc whose image is no data URL",
      "docs",
      { ...doc, images: { a: "https://example.org/x.png" } },
    ],
    ["a doc whose autoTitle is a text", "docs", { ...doc, autoTitle: "yes" }],
    ["a doc whose images are a list", "docs", { ...doc, images: [] }],
  ])("leaves out %s, and the agreed version stands in", (_, list, bad) => {
    const plain = {
      ...state,
      [list]: state[list].map((e) => (e.id === bad.id ? bad : e)),
    };
    const alone = cleanSyncedState(JSON.parse(JSON.stringify(plain)));
    expect(alone[list].map((e) => e.id)).not.toContain(bad.id);
    expect(alone[list]).toHaveLength(state[list].length - 1);
    const agreed = cleanSyncedState(JSON.parse(JSON.stringify(plain)), state);
    expect(canonicalJson(agreed)).toBe(canonicalJson(state));
  });

  // Without a field the element takes the store's own default, as the store's loading gives it.
  it.each<[string, Collection, Record<string, unknown>, Record<string, unknown>]>([
    ["a block without a kind", "library", { ...item, kind: undefined }, { kind: "snippet" }],
    ["a block without a version", "library", { ...item, version: undefined }, { version: 1 }],
    ["a block without a title", "library", { ...item, title: undefined }, { title: "" }],
    ["a block whose folder is null", "library", { ...item, folderId: null }, { id: item.id }],
    ["a doc without images", "docs", { ...doc, images: undefined }, { images: {} }],
    ["a doc without anchors", "docs", { ...doc, anchors: undefined }, { anchors: [] }],
    ["a doc without variables", "docs", { ...doc, vars: undefined }, { vars: {} }],
    ["a doc without a title", "docs", { ...doc, title: undefined }, { title: "" }],
    ["a node without a name", "nodes", { ...project, name: undefined }, { name: "" }],
  ])("takes %s with the store's default", (_, list, given, expected) => {
    const plain = {
      ...state,
      [list]: state[list].map((e) => (e.id === given.id ? given : e)),
    };
    const read = cleanSyncedState(JSON.parse(JSON.stringify(plain)));
    expect(read[list]).toHaveLength(state[list].length);
    expect(read[list].find((e) => e.id === given.id)).toMatchObject(expected);
  });

  it("takes sound elements as they are, with mendings that lose nothing", () => {
    const sound = {
      ...state,
      library: [
        { ...item, projectIds: [], folderId: null },
        { ...item, id: "b2", version: undefined, projectIds: ["p1", "p1"] },
      ],
      docs: [
        {
          ...doc,
          content: "ab",
          anchors: [{ id: "a", from: 0, to: 1, ref }],
          images: { a: "data:image/png;base64,AA" },
          autoTitle: false,
        },
      ],
      nodes: [{ ...project, open: false }, state.nodes[1]],
    };
    const read = cleanSyncedState(JSON.parse(JSON.stringify(sound)));
    expect(read.library.map((i) => [i.id, i.version, i.projectIds])).toEqual([
      ["b1", 2, undefined],
      ["b2", 1, ["p1"]],
    ]);
    expect(read.docs).toHaveLength(1);
    expect(read.docs[0].anchors).toEqual([{ id: "a", from: 0, to: 1, ref }]);
    expect(read.nodes.map((n) => n.id)).toEqual(["p1", "n1"]);
    expect(read.nodes[0]).not.toHaveProperty("open");
  });
});

describe("the sync file's revision", () => {
  const at = (id: string, clock: Record<string, number>) => ({ id, clock });

  it("is carried inside the sealed part and read back", async () => {
    const revision = at("r1", { devA: 3, devB: 1 });
    const text = await encryptSyncFile(KEY, state, revision);
    expect(text).not.toContain("devA");
    const plain = (await openSyncFile(KEY, text)) as Record<string, unknown>;
    expect(readRevision(plain.revision)).toEqual(revision);
    expect(canonicalJson(await decryptSyncFile(KEY, text))).toBe(
      canonicalJson(state),
    );
  });

  it.each<[string, unknown]>([
    ["none", undefined],
    ["a text", "r1"],
    ["no id", { clock: { a: 1 } }],
    ["an empty id", { id: "", clock: { a: 1 } }],
    ["a clock that is a list", { id: "r", clock: [1] }],
    ["a count of 0", { id: "r", clock: { a: 0 } }],
    ["a fractional count", { id: "r", clock: { a: 1.5 } }],
    ["a count as text", { id: "r", clock: { a: "1" } }],
  ])("is nothing for %s", (_, raw) => {
    expect(readRevision(raw)).toBeNull();
  });

  it.each<[string, Record<string, number>, string, boolean]>([
    ["the same write", { a: 2, b: 1 }, "agreed", true],
    ["a later write of another device", { a: 2, b: 2 }, "x", true],
    ["a write of a device new to the file", { a: 2, b: 1, c: 1 }, "x", true],
    ["an older copy", { a: 1, b: 1 }, "x", false],
    ["a copy without a device's writes", { a: 2 }, "x", false],
    ["another write at the same clock", { a: 2, b: 1 }, "x", false],
    ["a branch from an older state", { a: 1, b: 3 }, "x", false],
  ])("tells %s: %s", (_, clock, id, expected) => {
    expect(descends(at(id, clock), at("agreed", { a: 2, b: 1 }))).toBe(
      expected,
    );
  });

  it("counts a write past every clock it has seen", () => {
    expect(
      nextClock("a", at("x", { a: 2, b: 1 }), null, at("y", { b: 4 })),
    ).toEqual({
      a: 3,
      b: 4,
    });
    expect(nextClock("c")).toEqual({ c: 1 });
  });
});

describe("synced state of the document store", () => {
  const tab = (fields: Partial<Tab>): Tab => ({
    id: "x",
    title: "T",
    content: "",
    vars: {},
    anchors: [],
    ...fields,
  });
  it("syncs filed tabs only, with images, without open flags, autoTitle only when true", () => {
    const s = toSyncedState({
      library: [],
      libFolders: [{ id: "f", name: "F", open: true }],
      nodes: [
        {
          id: "n",
          parentId: null,
          kind: "prompt",
          name: "",
          tabId: "a",
          open: false,
        },
      ],
      tabs: [
        tab({ id: "a", nodeId: "n", autoTitle: true, open: true }),
        tab({ id: "b", nodeId: "n", autoTitle: false }),
        tab({ id: "loose" }),
      ],
      images: { a: { img: "data:image/png;base64,AA" } },
    });
    expect(s.folders).toEqual([{ id: "f", name: "F" }]);
    expect(s.nodes[0]).not.toHaveProperty("open");
    expect(s.docs.map((d) => d.id)).toEqual(["a", "b"]);
    expect(s.docs[0]).toMatchObject({
      autoTitle: true,
      images: { img: "data:image/png;base64,AA" },
    });
    expect(s.docs[1]).not.toHaveProperty("autoTitle");
    expect(s.docs[1].images).toEqual({});
    expect(s.docs[0]).not.toHaveProperty("open");
  });
});
