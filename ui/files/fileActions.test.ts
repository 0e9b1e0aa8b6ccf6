import { beforeEach, describe, expect, it } from "vitest";
import { newTab, type Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { chainProjectFile } from "../testing/deepTree";
import { FakeShell } from "../testing/fakeShell";
import { useLangStore } from "../platform/texts";
import {
  chooseProjectFile,
  exportPrompt,
  importProjectFile,
  openFiles,
  openPromptPath,
} from "./fileActions";
import { serializePrompt } from "./promptFile";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";
import { FOLDERS_KEY } from "./startFolder";
import { jsonObject } from "../testing/json";

/** The shell's file and dialog plugins over an in-memory disk, with scripted dialog answers. */
class FileShell extends FakeShell {
  files = new Map<string, string>();
  answers: unknown[] = [];
  dialogs: { cmd: string; args: Record<string, unknown> }[] = [];
  reads: string[] = [];

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const path = args.path as string;
    switch (cmd) {
      case "plugin:fs|read_text_file":
        this.reads.push(path);
        if (!this.files.has(path)) throw `forbidden path: ${path}`;
        // As the shell does: the file's bytes against the bound, before reading.
        if (
          typeof args.maxBytes === "number" &&
          new TextEncoder().encode(this.files.get(path)).length > args.maxBytes
        )
          throw { kind: "too_large", message: `${path} is larger than allowed` };
        return this.files.get(path) as T;
      case "plugin:fs|write_text_file":
        this.files.set(path, args.text as string);
        return null as T;
      case "plugin:dialog|open":
      case "plugin:dialog|save":
      case "plugin:dialog|message":
        this.dialogs.push({ cmd, args });
        return (this.answers.shift() ?? null) as T;
      default:
        return super.invoke<T>(cmd, args);
    }
  }
}

let shell: FileShell;
const state = () => useDocStore.getState();
const activeTab = () => state().tabs.find((t) => t.id === state().activeId)!;

function start(tabs: Tab[]) {
  useDocStore.setState({
    tabs,
    activeId: tabs[0].id,
    nodes: [],
    library: [],
    images: {},
    ready: false,
  });
}

beforeEach(() => {
  localStorage.removeItem(FOLDERS_KEY);
  useLangStore.setState({ lang: "en" });
  shell = new FileShell();
  window.__VELLICOR_IPC__ = shell;
});

const vldoc = (fields: Partial<Tab>, images = {}) =>
  serializePrompt(newTab(fields), "/f.vldoc", images);

describe("opening prompt files", () => {
  it("gives a file whose id a closed tab holds a fresh id, and only activates it when opened again", async () => {
    const closed = { ...newTab({ title: "Old", content: "x" }), open: false };
    start([newTab({ title: "Work", content: "text here" }), closed]);
    shell.files.set(
      "/d/Brief.vldoc",
      vldoc({ id: closed.id, content: "Brief" }),
    );
    const id = await openPromptPath("/d/Brief.vldoc", true);
    expect(id).not.toBe(closed.id);
    expect(activeTab()).toMatchObject({
      id,
      title: "Brief",
      content: "Brief",
      path: "/d/Brief.vldoc",
    });
    expect(state().tabs.filter((t) => t.open !== false)).toHaveLength(2);

    state().setActive(state().tabs[0].id);
    expect(await openPromptPath("/d/Brief.vldoc", true)).toBe(id);
    expect(state().activeId).toBe(id);
    expect(shell.reads).toEqual(["/d/Brief.vldoc"]);
  });

  it.each([
    ["replaces an empty unsaved tab", newTab(), true, 1],
    ["keeps a tab holding text", newTab({ content: "keep me" }), true, 2],
    ["keeps a saved empty tab", newTab({ path: "/d/empty.md" }), true, 2],
    [
      "keeps the active tab active when not asked to activate",
      newTab(),
      false,
      2,
    ],
  ])("%s", async (_name, first, activate, openCount) => {
    start([first]);
    shell.files.set("/d/notes.md", "# Notes\n\n{{x}}");
    const id = await openPromptPath("/d/notes.md", activate);
    expect(state().tabs.filter((t) => t.open !== false)).toHaveLength(
      openCount,
    );
    expect(state().activeId).toBe(activate ? id : first.id);
    expect(state().tabs.find((t) => t.id === id)).toMatchObject({
      title: "notes",
      content: "# Notes\n\n{{x}}",
    });
  });

  it("asks once for the missing sources, each listed once, and opens the rest of several files when one fails", async () => {
    start([newTab({ content: "busy" })]);
    const ref = (srcId: string, title: string, srcPath?: string) => ({
      kind: "tab" as const,
      srcId,
      title,
      rev: "r",
      base: "x",
      ...(srcPath ? { srcPath } : {}),
    });
    shell.files.set("/d/bad.vldoc", '{"format":"other"}');
    shell.files.set(
      "/d/main.vldoc",
      vldoc({
        content: "abcdef",
        anchors: [
          {
            id: "1",
            from: 0,
            to: 1,
            ref: ref("s1", "Old title", "/d/s1.vldoc"),
          },
          { id: "2", from: 1, to: 2, ref: ref("s2", "Unsaved") },
          {
            id: "3",
            from: 2,
            to: 3,
            ref: ref("s1", "Source one", "/d/s1.vldoc"),
          },
        ],
      }),
    );
    shell.answers = [["/d/bad.vldoc", "/d/main.vldoc"], null, "Later"];
    await openFiles();
    const messages = shell.dialogs
      .filter((d) => d.cmd === "plugin:dialog|message")
      .map((d) => d.args.message);
    expect(messages).toEqual([
      "“bad.vldoc” could not be opened.\n\nError: Not a Vellicor file.",
      "“main.vldoc” refers to 2 other file(s) that are not open:\n\n" +
        "• Source one (/d/s1.vldoc)\n• Unsaved (war nicht gespeichert)\n\n" +
        "Search now to open the complete file with all references?",
    ]);
    expect(activeTab().title).toBe("main");
    expect(shell.dialogs).toHaveLength(3);
  });

  it("refuses a prompt file over its bound in bytes and opens the others", async () => {
    start([newTab({ content: "kept" })]);
    shell.files.set("/big.md", "€".repeat(Math.ceil((4 * 1024 * 1024 + 1) / 3)));
    shell.files.set("/small.md", "small");
    shell.answers.push(["/big.md", "/small.md"]);
    await openFiles();
    expect(shell.dialogs.filter((d) => d.cmd === "plugin:dialog|message").map((d) => d.args.message)).toEqual([
      "“big.md” could not be opened.\n\nError: The file is larger than 4 MB and is not opened.",
    ]);
    expect(state().tabs.map((t) => t.content)).toEqual(["kept", "small"]);
  });
});

describe("exporting a prompt", () => {
  it.each([
    [
      "a name without extension, as a prompt file",
      "/out/Letter",
      "/out/Letter.vldoc",
      true,
    ],
    [
      "a Markdown name, as its text alone",
      "/out/Letter.md",
      "/out/Letter.md",
      false,
    ],
  ])("writes %s", async (_name, chosen, written, asJson) => {
    const tab = newTab({
      title: "Letter",
      content: "Hello {{who}}",
      vars: { who: "Al" },
    });
    start([tab]);
    shell.answers = [chosen];
    await exportPrompt();
    const text = shell.files.get(written)!;
    expect(asJson ? jsonObject(text).vars : text).toEqual(
      asJson ? { who: "Al" } : "Hello {{who}}",
    );
    expect(activeTab().path).toBeUndefined();
  });

  it("proposes Untitled for a tab whose title is automatic", async () => {
    start([newTab({ title: "New from Mail", autoTitle: true, content: "x" })]);
    await exportPrompt();
    expect(shell.dialogs[0].args.defaultPath).toBe("Untitled.vldoc");
  });
});

describe("importing a project", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  it.each([
    [
      '{"format":"vellicor-project","version":1,"nodes":[]}',
      "The project file is damaged or incomplete.",
    ],
    ['{"format":"vellicor","version":1}', "Not a Vellicor project file."],
    [
      '{"format":"vellicor-project","version":3}',
      "The file comes from a newer version.",
    ],
  ])("says why %s is refused, and changes nothing", async (text, reason) => {
    start([newTab()]);
    shell.files.set("/p.vlproj", text);
    await importProjectFile("/p.vlproj");
    expect(shell.dialogs.map((d) => d.args.message)).toEqual([
      `The project could not be imported.\n\n${reason}`,
    ]);
    expect(state().nodes).toEqual([]);
  });

  it.each([
    [
      "a chain of 20,000 folders",
      () => chainProjectFile(20_000),
      "The project’s folders are nested deeper than 64 levels.",
    ],
    [
      "a text over 32 MiB",
      () => " ".repeat(32 * 1024 * 1024 + 1),
      "The project file is larger than 32 MB.",
    ],
    [
      "a text of “€” over 32 MiB in bytes, though not in characters",
      () => "€".repeat(Math.ceil((32 * 1024 * 1024 + 1) / 3)),
      "The project file is larger than 32 MB.",
    ],
  ])("refuses %s in the file error dialog", async (_what, text, reason) => {
    start([newTab()]);
    shell.files.set("/p.vlproj", text());
    await importProjectFile("/p.vlproj");
    expect(shell.dialogs.map((d) => d.args)).toEqual([
      expect.objectContaining({
        message: `The project could not be imported.\n\n${reason}`,
        kind: "error",
      }),
    ]);
    expect(state().nodes).toEqual([]);
  });
});

describe("where the dialogs start", () => {
  it("each kind of file starts in the folder last used for it, a bad stored value counts as none", async () => {
    start([newTab({ title: "Report", content: "x" })]);
    shell.answers = ["/home/u/prompts/Report.vldoc"];
    await exportPrompt();
    expect(shell.dialogs[0].args.defaultPath).toBe("Report.vldoc");
    await exportPrompt();
    expect(shell.dialogs[1].args.defaultPath).toBe(
      "/home/u/prompts/Report.vldoc",
    );
    await openFiles();
    expect(shell.dialogs[2].args.defaultPath).toBe("/home/u/prompts");
    shell.answers = ["/Top.vldoc"];
    await exportPrompt();
    await exportPrompt();
    expect(shell.dialogs[4].args.defaultPath).toBe("/Report.vldoc");

    for (const stored of ['{"prompt":"relative/dir"}', "[1]", "{broken"]) {
      localStorage.setItem(FOLDERS_KEY, stored);
      shell.dialogs = [];
      await exportPrompt();
      expect(shell.dialogs[0].args.defaultPath).toBe("Report.vldoc");
    }
  });

  it("each file dialog is titled by what it is for, in the page's language", async () => {
    start([newTab({ title: "Report", content: "x" })]);
    useLangStore.setState({ lang: "de" });
    await exportPrompt();
    await openFiles();
    await chooseProjectFile();
    expect(shell.dialogs.map((d) => d.args.title)).toEqual([
      "Prompt exportieren",
      "Prompts und Projekte öffnen",
      "Projekt importieren",
    ]);
  });
});
