// The project tree, the loose-prompt explorer, and prompt and project files in the real window.
// Native dialogs answer through the test seam; drags are WebDriver pointer actions.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { dataDir, dialogSeam, editorReady, element, launch, seedData, tempHomes, waitFor } from "./harness.mjs";


describe("the project tree and prompt files", () => {
  const homes = tempHomes("vl-e2e-tree-");
  let home;
  let files;
  let app;
  let driver;
  let dialogs;

  const stored = () => {
    try {
      return JSON.parse(readFileSync(join(dataDir(home), "state.json"), "utf8"))
        .state;
    } catch {
      return null; // between the plugin's rename and our read
    }
  };
  const storedWhen = (what, check) =>
    waitFor(what, () => {
      const s = stored();
      return s && check(s) && s;
    });
  const click = async (css) => (await element(driver, css)).click();
  const rowOf = (label) =>
    waitFor(`the row ${label}`, async () => {
      const rows = await driver.findElements(
        By.xpath(
          `//*[contains(concat(" ", @class, " "), " tree-row ")][.//*[@class="tname"][text()=${JSON.stringify(label)}]]`,
        ),
      );
      return rows[0];
    });
  // Row actions show on hover: the pointer comes in from outside, as it would.
  const hover = (row) =>
    driver
      .actions()
      .move({ x: 1, y: 1 })
      .move({ origin: row, duration: 30 })
      .perform();
  async function rowAction(label, act) {
    const row = await rowOf(label);
    await hover(row);
    await row.findElement(By.css(`[data-act="${act}"]`)).click();
  }
  async function nameDialog(name) {
    const input = await element(driver, ".name-prompt input");
    await input.clear();
    await input.sendKeys(name, Key.ENTER);
    await waitFor(
      "the name dialog closed",
      async () =>
        (await driver.findElements(By.css(".name-prompt"))).length === 0,
    );
  }
  const menu = async (id) => {
    await click(".app-menu-btn");
    await click(`[role=menuitem][data-id="${id}"]`);
  };
  const answered = () =>
    waitFor("the dialogs answered", () => dialogs.pending().length === 0);
  const nodeId = (s, name) => s.nodes.find((n) => n.name === name)?.id;
  const tabOf = (s, title) => s.tabs.find((t) => t.title === title);

  before(async () => {
    home = homes.make();
    files = join(home, "files");
    mkdirSync(files);
    // A source that exists on disk but was never picked here: the file plugin must refuse it.
    writeFileSync(
      join(files, "Source.vldoc"),
      JSON.stringify({ format: "vellicor", version: 1, content: "Unpicked" }),
    );
    writeFileSync(
      join(files, "Moved source.vldoc"),
      JSON.stringify({
        format: "vellicor",
        version: 1,
        id: "src-new",
        title: "Source",
        content: "Quoted source text.",
      }),
    );
    const ref = {
      kind: "tab",
      srcId: "src-gone",
      srcPath: join(files, "Source.vldoc"),
      title: "Source",
      rev: "712d7efd:19", // the revision of the quoted text: the moved source holds it unchanged
      base: "Quoted source text.",
    };
    const state = {
      tabs: [
        {
          id: "t-report",
          title: "Report",
          content: "Intro.\nQuoted source text.\n",
          vars: {},
          anchors: [{ id: "ref", from: 7, to: 26, ref }],
        },
        {
          id: "t-idea",
          title: "Loose idea",
          content: "A loose idea to file.",
          vars: {},
          anchors: [],
        },
      ],
      activeId: "t-report",
      library: [],
      libFolders: [],
      nodes: [],
    };
    seedData(home, { "state.json": state });
    dialogs = dialogSeam(home);
    app = await launch({ home, env: dialogs.env });
    driver = app.driver;
    await driver.executeScript(
      `localStorage.setItem("vl.sideMode", "tree"); localStorage.setItem("vl.sideOpen", "1")`,
    );
    await driver.navigate().refresh();
    await editorReady(driver);
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("adds a project, a folder and a prompt through the name dialog", async () => {
    await click('[data-act="newProject"]');
    await nameDialog("Launch");
    await rowAction("Launch", "add");
    await click('[data-menu="tree-add"] [data-item="newFolder"]');
    await nameDialog("Drafts");
    await rowAction("Launch", "add");
    await click('[data-menu="tree-add"] [data-item="newPrompt"]');
    await nameDialog("Brief");
    const s = await storedWhen(
      "the three nodes",
      (s) => s.nodes.length === 3 && tabOf(s, "Brief"),
    );
    const launchId = nodeId(s, "Launch");
    assert.deepEqual(
      s.nodes.map((n) => [
        n.kind,
        n.parentId === launchId || n.parentId === null,
      ]),
      [
        ["project", true],
        ["folder", true],
        ["prompt", true],
      ],
    );
    assert.equal(s.activeId, tabOf(s, "Brief").id);
  });

  it("takes a button's tooltip away when the name dialog it opens comes up", async () => {
    const button = await element(driver, '[data-act="newProject"]');
    await driver
      .actions()
      .move({ x: 1, y: 1 })
      .move({ origin: button })
      .perform();
    const tip = () =>
      driver.executeScript(
        "return document.querySelector('[data-tooltip]')?.textContent ?? null",
      );
    await waitFor(
      "the tooltip",
      async () => (await tip()) === "Create a new project",
    );
    // The page draws it: the web view, which keeps its own until the pointer moves, has no title to show.
    assert.equal(
      await driver.executeScript(
        "return arguments[0].hasAttribute('title')",
        button,
      ),
      false,
    );
    await button.click();
    const input = await element(driver, ".name-prompt input");
    assert.equal(await tip(), null);
    await input.sendKeys(Key.ESCAPE);
    await waitFor(
      "the name dialog to go",
      async () =>
        (await driver.findElements(By.css(".name-prompt"))).length === 0,
    );
    assert.equal(await tip(), null);
  });

  it("files a loose prompt from the explorer", async () => {
    const row = await element(driver, '.loose-row[data-tab="t-idea"]');
    await hover(row);
    await row.findElement(By.css('[data-act="file"]')).click();
    const drafts = nodeId(stored(), "Drafts");
    const entries = await driver.executeScript(
      `return [...document.querySelectorAll('[data-menu="file-to"] [data-target]')].map((b) => b.textContent)`,
    );
    assert.deepEqual(entries, ["◈ Launch", "▸ Drafts"]);
    await click(`[data-menu="file-to"] [data-target="${drafts}"]`);
    const s = await storedWhen(
      "the prompt filed",
      (s) => tabOf(s, "Loose idea").nodeId,
    );
    assert.equal(
      s.nodes.find((n) => n.id === tabOf(s, "Loose idea").nodeId).parentId,
      drafts,
    );
    await waitFor(
      "it gone from the explorer",
      async () =>
        (await driver.findElements(By.css('.loose-row[data-tab="t-idea"]')))
          .length === 0,
    );
    await rowOf("Loose idea");
  });

  it("drags a prompt into a folder, then before its sibling, marking the target on the way", async () => {
    // Press, pass the 6 px threshold, then travel to the target in steps, as a hand would.
    const drag = async (label, target, dy) => {
      const from = await rowOf(label);
      const to = await rowOf(target);
      let a = driver
        .actions()
        .move({ origin: from })
        .press()
        .move({ origin: from, y: -8, duration: 30 });
      for (const y of [dy - 2, dy - 1, dy])
        a = a.move({ origin: to, y, duration: 30 });
      await a.perform();
    };
    const release = () => driver.actions().release().perform();
    const hint = (label) =>
      rowOf(label)
        .then((r) => r.getAttribute("class"))
        .then((c) => c.match(/hint-(\w+)/)?.[1] ?? null);

    await drag("Brief", "Drafts", 0);
    await waitFor(
      "the into mark",
      async () => (await hint("Drafts")) === "into",
    );
    await release();
    let s = await storedWhen("the move into the folder", (s) => {
      const brief = s.nodes.find((n) => n.id === tabOf(s, "Brief").nodeId);
      return brief.parentId === nodeId(s, "Drafts");
    });
    const order = (s) =>
      s.nodes
        .filter((n) => n.kind === "prompt")
        .map((n) => s.tabs.find((t) => t.id === n.tabId).title);
    assert.deepEqual(order(s), ["Loose idea", "Brief"]);
    await waitFor(
      "the mark cleared",
      async () =>
        (await driver.findElements(By.css('[class*="hint-"]'))).length === 0,
    );

    // The upper quarter of a 28 px row: before it.
    await drag("Brief", "Loose idea", -9);
    await waitFor(
      "the before mark",
      async () => (await hint("Loose idea")) === "before",
    );
    await release();
    s = await storedWhen(
      "the move before the sibling",
      (s) => order(s)[0] === "Brief",
    );
    assert.deepEqual(order(s), ["Brief", "Loose idea"]);
  });

  it("exports a project and imports it twice as independent copies", async () => {
    // Brief refers to Loose idea: each copy's reference must point at its own Loose idea.
    await (await rowOf("Brief")).click();
    await click('[data-act="tabRef"]');
    await click('[data-menu="tabRef"] [data-tab="t-idea"]');
    await storedWhen("the reference", (s) =>
      tabOf(s, "Brief").anchors.some((a) => a.ref?.srcId === "t-idea"),
    );

    const out = join(home, "Launch.vlproj");
    dialogs.answer({ dialog: "save", answer: join(home, "Launch") });
    await rowAction("Launch", "export");
    await waitFor("the project file", () => existsSync(out));
    const file = JSON.parse(readFileSync(out, "utf8"));
    assert.equal(file.format, "vellicor-project");
    assert.deepEqual(
      file.nodes.map((n) => n.kind),
      ["project", "folder", "prompt", "prompt"],
    );

    for (let i = 0; i < 2; i++) {
      dialogs.answer({ dialog: "open", answer: out });
      await click('[data-act="importProject"]');
      await answered();
    }
    const s = await storedWhen(
      "two copies",
      (s) => s.nodes.filter((n) => n.kind === "project").length === 3,
    );
    const projects = s.nodes
      .filter((n) => n.kind === "project")
      .map((n) => n.id);
    assert.equal(new Set(s.nodes.map((n) => n.id)).size, s.nodes.length);
    for (const project of projects) {
      const inside = (id) => {
        for (
          let n = s.nodes.find((x) => x.id === id);
          n;
          n = s.nodes.find((x) => x.id === n.parentId)
        )
          if (n.parentId === null) return n.id === project;
        return false;
      };
      const own = s.tabs.filter((t) => t.nodeId && inside(t.nodeId));
      const brief = own.find((t) => t.title === "Brief");
      const idea = own.find((t) => t.title === "Loose idea");
      assert.equal(
        brief.anchors.find((a) => a.ref?.kind === "tab").ref.srcId,
        idea.id,
      );
    }
    assert.equal(
      await driver.executeScript(
        `return document.querySelectorAll('.tree-row[data-kind="project"]').length`,
      ),
      3,
    );
  });

  it("deletes a project only after the native question says so", async () => {
    const copy = stored().nodes.filter((n) => n.kind === "project")[1].id;
    const row = await element(driver, `.tree-row[data-node="${copy}"]`);
    const press = async () => {
      await hover(row);
      await row.findElement(By.css('[data-act="delete"]')).click();
      await answered();
    };
    dialogs.answer({ dialog: "message", answer: "Cancel" });
    await press();
    const question = dialogs.asked().at(-1).args;
    assert.equal(
      question.message,
      "Delete project “Launch”?\n\nIt contains 2 prompts, which will be permanently deleted.",
    );
    assert.equal(question.title, "Delete");
    assert.ok(stored().nodes.some((n) => n.id === copy));

    dialogs.answer({ dialog: "message", answer: "Delete" });
    await press();
    const s = await storedWhen(
      "the copy gone",
      (s) => !s.nodes.some((n) => n.id === copy),
    );
    assert.equal(s.nodes.length, 8);
    assert.equal(s.tabs.filter((t) => t.title === "Brief").length, 2);
  });

  it("exports a prompt to .vldoc and .md and opens both back", async () => {
    await (await element(driver, '.loose-row[data-tab="t-report"]')).click();
    dialogs.answer({ dialog: "save", answer: join(home, "Report") });
    await menu("saveas");
    await answered();
    // The page remembers the folder before it writes: once the file is there, the next dialog starts in it.
    await waitFor("the first file", () => existsSync(join(home, "Report.vldoc")));
    dialogs.answer({ dialog: "save", answer: join(home, "Report.md") });
    await menu("saveas");
    await answered();
    // The first prompt dialog has no folder of its own (the native side starts it at home); the
    // second starts where the first saved.
    const saves = dialogs.asked().filter((d) => d.dialog === "save");
    assert.deepEqual(
      saves.slice(-2).map((d) => d.args.defaultPath),
      ["Report.vldoc", join(home, "Report.vldoc")],
    );
    const vldoc = join(home, "Report.vldoc");
    await waitFor(
      "both files",
      () => existsSync(vldoc) && existsSync(join(home, "Report.md")),
    );
    assert.equal(
      readFileSync(join(home, "Report.md"), "utf8"),
      "Intro.\nQuoted source text.\n",
    );
    assert.equal(
      JSON.parse(readFileSync(vldoc, "utf8")).anchors[0].ref.srcId,
      "src-gone",
    );

    dialogs.answer(
      { dialog: "open", answer: [vldoc, join(home, "Report.md")] },
      { dialog: "message", answer: "Later" },
    );
    await menu("open");
    await answered();
    const s = await storedWhen(
      "both opened",
      (s) => s.tabs.filter((t) => t.path).length === 2,
    );
    const opened = s.tabs.filter((t) => t.path);
    assert.deepEqual(
      opened.map((t) => [t.title, t.content, t.anchors.length]),
      [
        ["Report", "Intro.\nQuoted source text.\n", 1],
        ["Report", "Intro.\nQuoted source text.\n", 0],
      ],
    );
    assert.notEqual(opened[0].id, "t-report");
    const ask = dialogs.asked().find((d) => d.args.title === "Sources missing");
    assert.match(
      ask.args.message,
      /^“Report\.vldoc” refers to 1 other file\(s\) that are not open:\n\n• Source \(.*Source\.vldoc\)\n/,
    );
  });

  it("file dialogs start in the folder last used for that kind of file", async () => {
    const lastAsked = (dialog) =>
      dialogs
        .asked()
        .filter((d) => d.dialog === dialog)
        .at(-1).args;
    const elsewhere = join(home, "elsewhere");
    mkdirSync(elsewhere, { recursive: true });
    await (await element(driver, '.loose-row[data-tab="t-report"]')).click();

    dialogs.answer({ dialog: "open", answer: null });
    await menu("open");
    await answered();
    assert.equal(lastAsked("open").defaultPath, home);

    // A prompt saved elsewhere moves the prompts' folder, not the projects'.
    dialogs.answer({ dialog: "save", answer: join(elsewhere, "Report") });
    await menu("saveas");
    await answered();
    await waitFor("the file", () =>
      existsSync(join(elsewhere, "Report.vldoc")),
    );
    dialogs.answer({ dialog: "save", answer: null });
    await rowAction("Launch", "export");
    await answered();
    assert.equal(lastAsked("save").defaultPath, join(home, "Launch.vlproj"));
    dialogs.answer({ dialog: "open", answer: null });
    await click('[data-act="importProject"]');
    await answered();
    assert.equal(lastAsked("open").defaultPath, home);

    // Remembered across a reload of the page.
    await driver.navigate().refresh();
    await editorReady(driver);
    await (await element(driver, '.loose-row[data-tab="t-report"]')).click();
    dialogs.answer({ dialog: "save", answer: null });
    await menu("saveas");
    await answered();
    assert.equal(
      lastAsked("save").defaultPath,
      join(elsewhere, "Report.vldoc"),
    );
  });

  it("locates a missing source: a path never picked here is refused, the picked file takes its place", async () => {
    await (await element(driver, '.loose-row[data-tab="t-report"]')).click();
    const moved = join(files, "Moved source.vldoc");
    dialogs.answer({ dialog: "open", answer: moved });
    const locate = await waitFor(
      "the locate button",
      async () =>
        (
          await driver.findElements(
            By.xpath(
              `//*[@data-anchor="ref"]//button[text()="Locate source…"]`,
            ),
          )
        )[0],
    );
    await locate.click();
    await answered();
    const s = await storedWhen(
      "the reference pointed at the picked file",
      (s) => {
        const r =
          tabOf(s, "Report") &&
          s.tabs.find((t) => t.id === "t-report").anchors[0].ref;
        return r.srcId !== "src-gone";
      },
    );
    const ref = s.tabs.find((t) => t.id === "t-report").anchors[0].ref;
    const source = s.tabs.find((t) => t.id === ref.srcId);
    assert.equal(source.path, moved);
    assert.equal(ref.srcPath, moved);
    assert.equal(s.activeId, "t-report");
    assert.ok(
      !s.tabs.some((t) => t.path === join(files, "Source.vldoc")),
      "the unpicked path was read",
    );
    const open = dialogs.asked().at(-1).args;
    assert.equal(open.title, "Locate source: “Source”");
    assert.equal(open.defaultPath, join(files, "Source.vldoc"));
    await waitFor(
      "the badge gone",
      async () =>
        (await driver.findElements(By.css('.ref-badge[data-anchor="ref"]')))
          .length === 0,
    );
  });
});
