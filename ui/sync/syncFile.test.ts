import { describe, expect, it } from "vitest";
import type { Tab } from "../documents/model";
import { canonicalJson } from "./merge";
import type { SyncedState } from "./syncedState";
import {
  decryptSyncFile,
  encryptSyncFile,
  fromBase64,
  gzipText,
  syncFingerprint,
  toBase64,
  toSyncedState,
} from "./syncFile";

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
  const f = JSON.parse(await encryptSyncFile(KEY, state));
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
    expect(Object.keys(JSON.parse(a))).toEqual([
      "format",
      "v",
      "salt",
      "iv",
      "data",
    ]);
    expect(fromBase64(JSON.parse(a).salt)).toHaveLength(16);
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
    [
      "one character of data",
      () => fileWith((f) => (f.data = flip(f.data as string, 5))),
      "key",
    ],
    [
      "one character of iv",
      () => fileWith((f) => (f.iv = flip(f.iv as string, 2))),
      "key",
    ],
    [
      "one character of salt",
      () => fileWith((f) => (f.salt = flip(f.salt as string, 2))),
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
          { id: "n", parentId: null, kind: "folder", name: "ok" },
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
