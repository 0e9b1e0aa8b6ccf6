import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { newTab, type Tab } from "../documents/model";
import { useLangStore } from "../platform/texts";
import { baseName, stemName, withExtension } from "./names";
import { chainProjectFile } from "../testing/deepTree";
import {
  buildProjectFile,
  parseProjectFile,
  PROJECT_DEPTH_MAX,
  remapProjectFile,
  type ProjectFileProblem,
} from "./projectFile";
import { PROJECT_FILE_MAX } from "./limits";
import { parsePromptFile, serializePrompt } from "./promptFile";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";
import { jsonObject } from "../testing/json";

useLangStore.setState({ lang: "en" });
const FIXTURES = join(
  dirname(fileURLToPath(import.meta.url)),
  "../../tests/fixtures/files",
);
const fixture = (name: string) => readFileSync(join(FIXTURES, name), "utf8");
const PNG = "data:image/png;base64,iVBORw0KGgo=";

describe("prompt files", () => {
  it("keeps only well-formed anchors, texts and pictures of a file", () => {
    const file = parsePromptFile(fixture("anchors.vldoc"));
    expect(file.anchors.map((a) => a.id)).toEqual(["ok", "pic"]);
    expect(file.images).toEqual({ pic: PNG });
    expect(file.vars).toEqual({ name: "Ann" });
    expect(file.id).toBe("doc-1");
  });

  it.each([
    [
      "version 2",
      fixture("version2.vldoc"),
      "Error: The file comes from a newer version.",
    ],
    [
      "a project file",
      fixture("two-roots.vlproj"),
      "Error: Not a Vellicor file.",
    ],
    [
      "a version that is no number",
      '{"format":"vellicor","version":"1"}',
      "Error: The file comes from a newer version.",
    ],
    ["a list", "[]", "Error: Not a Vellicor file."],
  ])("refuses %s", (_name, text, message) => {
    const failure = (() => {
      try {
        parsePromptFile(text);
      } catch (e) {
        return String(e);
      }
    })();
    expect(failure).toBe(message);
  });

  it.each([
    ["{", SyntaxError],
    ["", SyntaxError],
  ])("passes the parser's failure on for %j", (text, kind) => {
    expect(() => parsePromptFile(text)).toThrow(kind);
  });

  it.each([
    ['{"format":"vellicor","version":1}', "Untitled", "", undefined],
    [
      '{"format":"vellicor","version":0.5,"title":7,"content":12,"id":3}',
      "7",
      "12",
      undefined,
    ],
    [
      '{"format":"vellicor","version":1,"title":{"a":1},"content":["x"]}',
      "Untitled",
      "",
      undefined,
    ],
  ])("fills what %s lacks", (text, title, content, id) => {
    const file = parsePromptFile(text);
    expect([file.title, file.content, file.id]).toEqual([title, content, id]);
  });

  const tab: Tab = {
    ...newTab({ title: "Letter", content: "Hi {{name}}.\nSig\nPic" }),
    vars: { name: "Bo" },
    anchors: [
      {
        id: "r",
        from: 13,
        to: 16,
        ref: { kind: "block", srcId: "b", title: "Sig", rev: "1", base: "Sig" },
      },
      { id: "i", from: 17, to: 20 },
      { id: "bare", from: 0, to: 2 },
    ],
  };

  it("writes a .vldoc that reads back as it was, and only the text elsewhere", () => {
    const written = serializePrompt(tab, "/x/Letter.VLDOC", {
      i: PNG,
      gone: PNG,
    });
    expect(Object.keys(jsonObject(written))).toEqual([
      "format",
      "version",
      "id",
      "title",
      "content",
      "vars",
      "anchors",
      "images",
    ]);
    const back = parsePromptFile(written);
    expect(back).toMatchObject({
      id: tab.id,
      content: tab.content,
      vars: tab.vars,
      anchors: tab.anchors.slice(0, 2),
      images: { i: PNG },
    });
    expect(serializePrompt(tab, "/x/Letter.md", { i: PNG })).toBe(tab.content);
  });

  it.each([
    ["/a/b/Notes.final.md", "Notes.final.md", "Notes.final"],
    ["C:\\docs\\Brief.vldoc", "Brief.vldoc", "Brief"],
    ["/a/plain", "plain", "plain"],
  ])("names %s", (path, base, stem) => {
    expect([baseName(path), stemName(path)]).toEqual([base, stem]);
  });

  it.each([
    ["/a/Letter", "/a/Letter.vldoc"],
    ["/a/Letter.md", "/a/Letter.md"],
    ["/a.b/Letter", "/a.b/Letter.vldoc"],
    ["/a/Letter.", "/a/Letter..vldoc"],
  ])("gives %s an extension only when it has none", (path, saved) => {
    expect(withExtension(path, ".vldoc")).toBe(saved);
  });
});

describe("project files", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  it.each([
    ["two roots", fixture("two-roots.vlproj"), "broken"],
    ["a folder as root", fixture("folder-root.vlproj"), "broken"],
    ["no JSON", "{nodes", "broken"],
    ["a prompt file", fixture("anchors.vldoc"), "not-project"],
    ["version 2", '{"format":"vellicor-project","version":2}', "too-new"],
    ["no nodes", '{"format":"vellicor-project","version":1}', "broken"],
    ["folders one level too deep", chainProjectFile(65), "too-deep"],
    ["20,000 folders in one chain", chainProjectFile(20_000), "too-deep"],
    ["a text over 32 MiB", " ".repeat(PROJECT_FILE_MAX + 1), "too-large"],
  ] as [string, string, ProjectFileProblem][])(
    "refuses %s",
    (_name, text, code) => {
      expect(() => parseProjectFile(text)).toThrow(
        expect.objectContaining({ code }),
      );
    },
  );

  it("takes folders as deep as the limit, listed deepest first, with a prompt below the last", () => {
    const deep = parseProjectFile(chainProjectFile(PROJECT_DEPTH_MAX));
    expect(deep.nodes).toHaveLength(PROJECT_DEPTH_MAX + 2);
    expect(deep.nodes[0]).toMatchObject({ id: "n", tabId: "d" });
  });

  const file = parseProjectFile(fixture("project.vlproj"));

  it("keeps only a tree hanging from its project, each document filed once", () => {
    expect(file.nodes.map((n) => n.id)).toEqual(["p", "f", "n1", "n2"]);
    expect(file.docs.map((d) => d.id)).toEqual(["d1", "d2"]);
    expect(file.blocks.map((b) => [b.id, b.version])).toEqual([
      ["blk", 3],
      ["tpl", 1],
    ]);
  });

  it("gives each import ids of its own, with references inside pointing at its own copies", () => {
    let n = 0;
    const ids = () => `id-${++n}`;
    const first = remapProjectFile(file, ids);
    const second = remapProjectFile(file, ids);
    const all = (p: typeof first) => [
      ...p.nodes.map((x) => x.id),
      ...p.tabs.map((x) => x.id),
      ...p.library.map((x) => x.id),
    ];
    expect(new Set([...all(first), ...all(second)]).size).toBe(
      all(first).length * 2,
    );
    for (const p of [first, second]) {
      const [brief, plan] = p.tabs;
      const [tone] = p.library;
      const refs = Object.fromEntries(brief.anchors.map((a) => [a.id, a.ref]));
      expect(refs.a1).toMatchObject({ kind: "block", srcId: tone.id });
      expect(refs.a2).toEqual({
        kind: "tab",
        srcId: plan.id,
        title: "Plan",
        rev: "r",
        base: "See the plan.",
      });
      // A block the file does not carry stays as it was.
      expect(plan.anchors[0].ref?.srcId).toBe("not-in-file");
      expect(p.images).toEqual({ [plan.id]: { i1: PNG } });
      expect(p.firstTabId).toBe(brief.id);
      expect([brief.open, plan.open]).toEqual([true, false]);
      const byId = new Map(p.nodes.map((x) => [x.id, x]));
      expect(byId.get(brief.nodeId!)?.tabId).toBe(brief.id);
      expect(byId.get(p.rootId)).toMatchObject({
        parentId: null,
        kind: "project",
        name: "Launch",
      });
      expect(p.library.every((b) => b.projectIds?.[0] === p.rootId)).toBe(true);
    }
  });

  it("writes a project that reads back whole", () => {
    const imported = remapProjectFile(file, crypto.randomUUID.bind(crypto));
    const built = buildProjectFile(
      {
        ...imported,
        nodes: [
          { id: "other", parentId: null, kind: "project", name: "Other" },
          ...imported.nodes,
        ],
      },
      imported.rootId,
    );
    const again = parseProjectFile(JSON.stringify(built, null, 2));
    expect(again.nodes.map((n) => n.kind)).toEqual([
      "project",
      "folder",
      "prompt",
      "prompt",
    ]);
    expect(
      again.docs.map((d) => [
        d.title,
        d.content,
        d.anchors.length,
        Object.keys(d.images),
      ]),
    ).toEqual([
      ["Brief", "Use the tone.\nSee the plan.", 2, []],
      ["Plan", "Outside block.\nPicture.", 2, ["i1"]],
    ]);
    expect(again.blocks.map((b) => b.title)).toEqual(["Tone", "Template"]);
    expect(() => buildProjectFile(imported, imported.nodes[1].id)).toThrow(
      "Projekt nicht gefunden",
    );
  });
});
