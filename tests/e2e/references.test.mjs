// Locked references, the editor bar, the editor's menu and the variables panel in the real window,
// started on the store files of tests/fixtures/state/references.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key, Origin } from "selenium-webdriver";
import { clipboard, fixtureFiles, launch, pageReady, storedState, tempHomes, waitFor, waitForEqual } from "./harness.mjs";

const FIXTURES = new URL("../fixtures/state/references/", import.meta.url);
const stored = storedState;
const storedTab = (home, id = "t1") =>
  stored(home)?.tabs.find((t) => t.id === id);


// The editor's lines as text, without the widgets that stand inside them.
const LINE_TEXTS = `[...document.querySelectorAll('.editor .cm-line')].map((l) => {
  const c = l.cloneNode(true);
  c.querySelectorAll('.anc-tools, .cm-widgetBuffer').forEach((w) => w.remove());
  return c.textContent;
})`;

describe("locked references and the editor bar", () => {
  const homes = tempHomes("vl-e2e-refs-");
  let home;
  let app;
  let driver;
  let answers;
  let dialogLog;
  let env;

  const lines = () => driver.executeScript(`return ${LINE_TEXTS}`);
  const line = async (text) =>
    waitFor(`the line ${JSON.stringify(text)}`, async () =>
      driver.executeScript(
        `const i = ${LINE_TEXTS}.indexOf(arguments[0]);
        return i < 0 ? null : document.querySelectorAll('.editor .cm-line')[i];`,
        text,
      ),
    );
  const answer = (...list) => writeFileSync(answers, JSON.stringify(list));
  const dialogs = () =>
    existsSync(dialogLog)
      ? readFileSync(dialogLog, "utf8")
          .trim()
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];
  const click = async (css) => (await driver.findElement(By.css(css))).click();
  const keys = (...k) =>
    driver
      .actions()
      .sendKeys(...k)
      .perform();
  // Modifiers held down one by one: the driver sends a chord of them as plain keys.
  async function chord(mods, key) {
    let a = driver.actions();
    for (const m of mods) a = a.keyDown(m);
    a = a.sendKeys(key);
    for (const m of [...mods].reverse()) a = a.keyUp(m);
    await a.perform();
    // Else the driver keeps the modifiers in its input state for later key presses.
    await driver.actions().clear();
  }
  // On the text itself: beside it, a right click would land on a widget or move the cursor.
  async function rightClick(text) {
    const el = await line(text);
    const [x, y] = await driver.executeScript(
      `const r = document.createRange(); r.selectNodeContents(arguments[0]);
       const b = r.getClientRects()[0]; return [Math.round(b.left + 4), Math.round(b.top + b.height / 2)];`,
      el,
    );
    await driver
      .actions()
      .move({ origin: Origin.VIEWPORT, x, y })
      .contextClick()
      .perform();
  }
  const cursorLine = () =>
    driver.executeScript(`const n = getSelection().anchorNode;
      const l = n && (n.nodeType === 3 ? n.parentElement : n).closest('.cm-line');
      if (!l) return null;
      const c = l.cloneNode(true);
      c.querySelectorAll('.anc-tools, .cm-widgetBuffer').forEach((w) => w.remove());
      return c.textContent;`);
  // A click may meet the editor while it lays itself out anew: click until the cursor is on the line.
  async function placeCursor(text) {
    await waitFor(`the cursor on ${JSON.stringify(text)}`, async () => {
      await (await line(text)).click();
      return (await cursorLine()) === text;
    });
    await keys(Key.END);
  }
  async function selectLine(text) {
    await placeCursor(text);
    await chord([Key.SHIFT], Key.HOME);
  }
  async function nameDialog(name) {
    const input = await waitFor(
      "the name dialog",
      async () => (await driver.findElements(By.css(".name-prompt input")))[0],
    );
    if (name !== undefined) {
      await input.clear();
      await input.sendKeys(name);
    }
    await input.sendKeys(Key.ENTER);
  }
  const badge = (id) => `.ref-badge[data-anchor="${id}"]`;

  before(async () => {
    home = homes.make(fixtureFiles(FIXTURES, ["state.json", "images.json"]));
    answers = join(home, "answers.json");
    dialogLog = join(home, "dialogs.log");
    answer();
    env = {
      VELLICOR_TEST_DIALOG_ANSWERS: answers,
      VELLICOR_TEST_DIALOG_LOG: dialogLog,
    };
    app = await launch({ home, env });
    driver = app.driver;
    await pageReady(driver);
    await line("Dear team,");
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("after a restart with a stored picture the line numbers stay beside their lines", async () => {
    const settings = (lang, theme) =>
      driver.executeScript(
        `localStorage.setItem('vl.lang', arguments[0]);
         for (const [key, value] of [['vl.theme', arguments[1]], ['vl.sideMode', 'tree'], ['vl.sideOpen', '1']])
           if (arguments[1]) localStorage.setItem(key, value);
           else localStorage.removeItem(key);`,
        lang,
        theme,
      );
    await settings("de", "dark");
    await app.stop();
    app = await launch({ home, env });
    driver = app.driver;
    await line("Scanned words");
    // The gutter's number of the line under the picture against that line, once the picture has its size.
    const offset = () =>
      driver.executeScript(`
        const img = document.querySelector('.img-block img');
        if (!img?.complete || !img.naturalHeight) return null;
        const i = ${LINE_TEXTS}.indexOf('Scanned words');
        const line = document.querySelectorAll('.editor .cm-line')[i];
        const num = [...document.querySelectorAll('.editor .cm-lineNumbers .cm-gutterElement')]
          .find((e) => e.textContent === String(i + 1));
        return num && Math.round(num.getBoundingClientRect().top - line.getBoundingClientRect().top);`);
    await waitFor("the number beside its line", async () => (await offset()) === 0);
    await settings("en", null);
    await driver.navigate().refresh();
    await line("Dear team,");
  });

  it("shows a badge with the buttons of each status, and none for a current reference", async () => {
    const shown = await driver.executeScript(
      `return Object.fromEntries([...document.querySelectorAll('.ref-badge')].map((b) =>
         [b.dataset.anchor, [b.classList.contains('outdated') ? 'outdated' : 'missing',
           ...[...b.querySelectorAll('button')].map((x) => x.textContent)]]))`,
    );
    assert.deepEqual(shown, {
      out: ["outdated", "Update", "Show changes", "Ignore", "Unlink"],
      dirty: ["outdated", "Update", "Show changes", "Ignore", "Unlink"],
      miss: ["missing", "Restore as block", "Unlink"],
      tabref: ["missing", "Locate source…", "Unlink"],
    });
    const note = await driver
      .findElement(By.css(`${badge("dirty")} .ref-badge-text`))
      .getText();
    assert.equal(
      note,
      "Block “Rules” has a newer version – your section here has local changes.",
    );
  });

  it("lists what changed since inserting", async () => {
    await click(`${badge("out")} [data-badge="diff"]`);
    const rows = await driver.executeScript(
      `const p = document.querySelector(arguments[0] + ' .ref-diff');
       return p.hidden ? null : [...p.querySelectorAll('.diff-line')].map((r) => r.className + ':' + r.textContent)`,
      badge("out"),
    );
    assert.deepEqual(rows, [
      "diff-line del:\u2212Welcome to the intro.",
      "diff-line add:+Welcome to the new intro.",
    ]);
    assert.equal(
      await driver
        .findElement(By.css(`${badge("out")} [data-badge="diff"]`))
        .getText(),
      "Hide changes",
    );
  });

  it("asks before updating a reference changed here, then takes the block's text", async () => {
    answer({ dialog: "message", answer: "Yes" });
    await (
      await driver.findElement(
        By.xpath(`//*[@data-anchor="dirty"]//button[text()="Update"]`),
      )
    ).click();
    await line("Rule two: be brief.");
    assert.match(
      dialogs().at(-1).args.message,
      /^You changed this section here\./,
    );
    await waitFor("the updated reference stored", () => {
      const a = storedTab(home)?.anchors.find((x) => x.id === "dirty");
      return (
        a?.ref.rev === "2" &&
        a.ref.base === "Rule one: be nice.\nRule two: be brief."
      );
    });
    assert.equal(
      await driver.findElements(By.css(badge("dirty"))).then((l) => l.length),
      0,
    );
  });

  it("ignores the current version, and restores a missing block from the prompt", async () => {
    const press = async (id, label) => {
      await (
        await driver.findElement(
          By.xpath(`//*[@data-anchor="${id}"]//button[text()="${label}"]`),
        )
      ).click();
      await waitFor(
        `the badge of ${id} gone`,
        async () => (await driver.findElements(By.css(badge(id)))).length === 0,
      );
    };
    await press("out", "Ignore");
    await press("miss", "Restore as block");
    await waitFor("the stored result", () => {
      const s = stored(home);
      const restored = s?.library.find((i) => i.id === "b-gone");
      return (
        storedTab(home).anchors.find((a) => a.id === "out").ref.ignored ===
          "3" &&
        restored?.version === 4 &&
        restored.content === "Old text kept here."
      );
    });
  });

  it("refuses typing inside a reference and flashes the warning", async () => {
    await placeCursor("Text from another prompt.");
    await keys("x");
    const [label, above, covered] = await waitFor("the warning", async () =>
      driver.executeScript(
        `const bar = document.querySelector('.anc-tools.anc-flash');
         if (!bar) return null;
         // How far the bar reaches above its line, into the notice standing there.
         const line = bar.closest('.cm-line');
         const b = bar.getBoundingClientRect();
         // How far it reaches into the reference's own line, where its text may run under it.
         const ref = [...document.querySelectorAll('.editor .cm-line')]
           .find((l) => l.textContent.includes('Text from another prompt.')).getBoundingClientRect();
         return [bar.querySelector('.anc-label').textContent,
           Math.round(line.getBoundingClientRect().top - b.top),
           Math.round(Math.min(b.bottom, ref.bottom) - Math.max(b.top, ref.top))];`,
      ),
    );
    assert.equal(label, "Protected – unlink first to edit →");
    assert.ok(above <= 0, `the bar covers the notice above by ${above}px`);
    assert.ok(covered <= 3, `the bar stands ${covered}px into the reference's line`);
    assert.ok((await lines()).includes("Text from another prompt."));
    // Asked inside the page: the driver's element lookup can trip over the bar being redrawn.
    await waitFor(
      "the warning to go",
      () =>
        driver.executeScript("return !document.querySelector('.anc-flash')"),
      8000,
    );
  });

  it("removes a reference with its text, and Ctrl+Z brings both back", async () => {
    await driver
      .actions()
      .move({ origin: await line("Ann") })
      .perform();
    await (
      await waitFor(
        "the tools bar",
        async () =>
          (
            await driver.findElements(
              By.css('[data-anchor="cur"] [data-tool="toolRemove"]'),
            )
          )[0],
      )
    ).click();
    await waitFor(
      "the text gone",
      async () => !(await lines()).includes("Best regards,"),
    );
    await chord([Key.CONTROL], "z");
    await waitFor("the reference back", async () =>
      driver.executeScript(
        `return [...document.querySelectorAll('.cm-line.ref-line')].some((l) => l.firstChild?.textContent === 'Best regards,')`,
      ),
    );
    await waitFor("it stored again", () =>
      storedTab(home)?.anchors.some((a) => a.id === "cur"),
    );
  });

  it("inserts a block from the sidebar and another tab from the bar as references", async () => {
    await placeCursor("Dear team,");
    await (
      await driver.findElement(
        By.xpath(`//*[contains(@class,"lib-row")][.//*[text()="Signature"]]`),
      )
    ).click();
    await click('[data-act="tabRef"]');
    await click('[data-menu="tabRef"] [data-tab="t2"]');
    await line("Shared notes line.");
    const tab = await waitFor("both stored", () => {
      const t = storedTab(home);
      return (
        t?.anchors.filter((a) => a.id !== "cur" && a.ref?.srcId === "b-sig")
          .length === 1 &&
        t.anchors.some((a) => a.ref?.kind === "tab" && a.ref.srcId === "t2") &&
        t
      );
    });
    const text = (a) => tab.content.slice(a.from, a.to);
    assert.deepEqual(
      tab.anchors
        .filter(
          (a) =>
            (a.ref?.srcId === "b-sig" && a.id !== "cur") ||
            a.ref?.srcId === "t2",
        )
        .map(text),
      ["Best regards,\nAnn", "Shared notes line."],
    );
    assert.ok(tab.content.startsWith("Dear team,\nBest regards,\nAnn\n"));
  });

  it("inserts a block clicked while the cursor stands inside a reference after that reference", async () => {
    await placeCursor("Welcome to the intro.");
    await keys(Key.HOME, Key.ARROW_RIGHT, Key.ARROW_RIGHT);
    await (
      await driver.findElement(
        By.xpath(`//*[contains(@class,"lib-row")][.//*[text()="Signature"]]`),
      )
    ).click();
    const tab = await waitFor("the second signature stored", () => {
      const t = storedTab(home);
      return (
        t?.anchors.filter((a) => a.ref?.srcId === "b-sig").length === 3 && t
      );
    });
    const intro = tab.anchors.find((a) => a.id === "out");
    assert.equal(
      tab.content.slice(intro.from, intro.to),
      "Welcome to the intro.",
    );
    assert.ok(
      tab.content.includes("\nWelcome to the intro.\nBest regards,\nAnn\n"),
    );
  });

  it("formats with Ctrl+Alt+B outside a reference and not inside one", async () => {
    await selectLine("Copy me.");
    await chord([Key.CONTROL, Key.ALT], "b");
    await line("**Copy me.**");
    await selectLine("Old text kept here.");
    await chord([Key.CONTROL, Key.ALT], "b");
    assert.ok((await lines()).includes("Old text kept here."));
    assert.equal(
      await driver.findElement(By.css('[data-fmt="bold"]')).isEnabled(),
      false,
    );
  });

  it("cuts, copies and pastes through the editor's menu with the real clipboard", async () => {
    const menu = async (text, entry) => {
      await selectLine(text);
      await rightClick(text);
      await (
        await waitFor(
          "the menu",
          async () =>
            (
              await driver.findElements(
                By.css(`[data-menu="editor-ctx"] [data-ctx="${entry}"]`),
              )
            )[0],
        )
      ).click();
    };
    await menu("**Copy me.**", "copy");
    await waitFor("the copied text", () => clipboard.read() === "**Copy me.**");
    await menu("Cut me.", "cut");
    await waitFor(
      "the cut text",
      async () =>
        clipboard.read() === "Cut me." && !(await lines()).includes("Cut me."),
    );
    clipboard.write("Pasted from outside");
    await menu("Paste over me.", "paste");
    await line("Pasted from outside");
    await selectLine("Scanned words");
    await rightClick("Scanned words");
    const cut = await waitFor(
      "the menu",
      async () => (await driver.findElements(By.css('[data-ctx="cut"]')))[0],
    );
    assert.equal(await cut.isEnabled(), false, "cut over image text");
    await keys(Key.ESCAPE);
  });

  it("saves a selection as a block and links it when asked", async () => {
    answer({ dialog: "message", answer: "Link" });
    await selectLine("Save me as a block.");
    await rightClick("Save me as a block.");
    await click('[data-ctx="saveBlock"]');
    await nameDialog();
    const linked = await waitFor("the linked block stored", () => {
      const s = stored(home);
      const item = s?.library.find((i) => i.title === "Save me as a block.");
      return (
        item && storedTab(home).anchors.find((a) => a.ref?.srcId === item.id)
      );
    });
    assert.equal(linked.ref.base, "Save me as a block.");
    assert.match(
      dialogs().at(-1).args.message,
      /^Block “Save me as a block\.” was created\./,
    );
  });

  it("turns a selection into a variable, replacing every other place on a yes", async () => {
    answer({ dialog: "message", answer: "Replace all" });
    await selectLine("Acme");
    await click('[data-act="makeVar"]');
    await nameDialog("company");
    await waitFor(
      "both replaced",
      async () =>
        (await lines()).filter((l) => l === "{{company}}").length === 2,
    );
    // The panel lists the variables a moment after the text changes.
    await waitForEqual(
      "the new variable's field",
      () =>
        driver.executeScript(
          `return document.querySelector('textarea[data-var="company"]')?.value ?? null`,
        ),
      "Acme",
    );
    await waitFor("the variable stored", () => {
      const t = storedTab(home);
      return (
        t?.vars.company === "Acme" &&
        t.content.split("{{company}}").length === 3
      );
    });
  });

  it("fills a value, copies the result and exports it to a Markdown file", async () => {
    // Lower case only: after a right click the driver no longer applies Shift.
    await driver
      .findElement(By.css('textarea[data-var="name"]'))
      .sendKeys("bob");
    await waitFor("the filled preview", async () =>
      (
        await driver.findElement(By.css('[data-result="preview"]')).getText()
      ).includes("Please reply to bob."),
    );
    await click('.panel-actions [data-result="copy"]');
    await waitFor("the result on the clipboard", () =>
      clipboard.read().includes("Please reply to bob.\n"),
    );
    const copied = clipboard.read();
    assert.ok(
      copied.startsWith("Dear team,\nBest regards,\nAnn\n") &&
        copied.includes("Acme\n") &&
        !copied.includes("{{"),
    );

    const out = join(home, "result.md");
    answer({ dialog: "save", answer: out });
    await click('.panel-actions [data-result="export"]');
    await waitFor(
      "the exported file",
      () => existsSync(out) && readFileSync(out, "utf8") === copied,
    );
    const save = dialogs().find((d) => d.dialog === "save");
    assert.equal(save.args.defaultPath, "Letter.md");
  });

  it("enlarges the picture of image text", async () => {
    await click(".img-block img");
    const big = await waitFor(
      "the overlay",
      async () => (await driver.findElements(By.css(".overlay.zoom img")))[0],
    );
    assert.match(await big.getAttribute("src"), /^data:image\/png;base64,/);
    await keys(Key.ESCAPE);
    await waitFor(
      "the overlay to close",
      async () =>
        (await driver.findElements(By.css(".overlay.zoom"))).length === 0,
    );
  });

  it("saves the whole prompt as a template from the bar, which then opens as a new tab", async () => {
    await placeCursor("**Copy me.**");
    await click('[data-act="promptMenu"]');
    await click('[data-menu="promptMenu"] [data-item="promptTemplate"]');
    await nameDialog("whole letter");
    const letter = (await lines()).join("\n");
    await (
      await waitFor(
        "the template in the sidebar",
        async () =>
          (
            await driver.findElements(
              By.xpath(
                `//*[contains(@class,"lib-row")][.//*[text()="whole letter"]]`,
              ),
            )
          )[0],
      )
    ).click();
    await waitFor("the new tab stored", () => {
      const s = stored(home);
      const t = s?.tabs.find((x) => x.id === s.activeId);
      return (
        t &&
        t.id !== "t1" &&
        t.content === letter &&
        t.title === "New from whole letter"
      );
    });
  });
});
