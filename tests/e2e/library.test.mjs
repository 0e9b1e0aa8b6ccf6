// The library panel, the block editor, share codes and files and the import dialog in the real window,
// started on the store files of tests/fixtures/state/library.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key, Origin } from "selenium-webdriver";
import {
  clipboard,
  fixtureFiles,
  tempHomes,
  element,
  launch,
  pageReady,
  storedState,
  waitFor,
  waitForEqual,
} from "./harness.mjs";
import { codeOf } from "./shareCodes.mjs";

const FIXTURES = new URL("../fixtures/state/library/", import.meta.url);

describe("the library panel and sharing", () => {
  const homes = tempHomes("vl-e2e-lib-");
  let home;
  let app;
  let driver;
  let answers;

  const answer = (...list) => writeFileSync(answers, JSON.stringify(list));
  const stored = () => storedState(home);
  const storedItem = (id) => stored()?.library.find((i) => i.id === id);
  const row = (id) => `.lib-row[data-item="${id}"]`;
  const $ = (css) => element(driver, css);
  const click = async (css) => (await $(css)).click();
  // The row's buttons show while the row holds the focus, as after a Tab key.
  // The row's buttons show while the row holds the focus; on a loaded machine a late render can take
  // it back before the click lands, so the focus is given again until the click is taken.
  async function rowButton(id, button) {
    await waitFor(`${button} of ${id}`, async () => {
      const r = await $(row(id));
      await driver.executeScript(
        "arguments[0].querySelector('.lib-main').focus()",
        r,
      );
      const b = await r.findElement(By.css(button));
      if (!(await b.isDisplayed())) return false;
      try {
        await b.click();
        return true;
      } catch (e) {
        if (e?.name === "ElementNotInteractableError") return false;
        throw e;
      }
    });
  }
  const order = () =>
    driver.executeScript(
      `return [...document.querySelectorAll('.lib-panel .lib-row')]
         .sort((a, b) => a.offsetTop - b.offsetTop).map((r) => [r.dataset.item, r.dataset.in])`,
    );
  const toastText = () =>
    driver.executeScript(
      `return [...document.querySelectorAll('.toast')].map((t) => t.textContent).join('|')`,
    );
  async function setField(css, text) {
    const el = await $(css);
    await el.clear();
    await el.sendKeys(text);
  }
  // Press on the grip, pass the kit's 5 pixels, then move in steps onto the target's centre.
  async function drag(id, targetCss) {
    const grip = await $(`${row(id)} .grip`);
    const target = await $(targetCss);
    const [gx, gy, tx, ty] = await driver.executeScript(
      `const c = (e) => { const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; };
       return [...c(arguments[0]), ...c(arguments[1])].map(Math.round);`,
      grip,
      target,
    );
    let a = driver
      .actions()
      .move({ origin: Origin.VIEWPORT, x: gx, y: gy })
      .press();
    a = a.move({ origin: Origin.VIEWPORT, x: gx, y: gy + 8, duration: 50 });
    for (let step = 1; step <= 6; step++) {
      const y = Math.round(gy + 8 + ((ty - gy - 8) * step) / 6);
      a = a.move({ origin: Origin.VIEWPORT, x: gx, y, duration: 30 });
    }
    await a
      .move({ origin: Origin.VIEWPORT, x: tx, y: ty, duration: 30 })
      .release()
      .perform();
  }
  async function openEditor(id) {
    await rowButton(id, ".edit-btn");
    return $("[data-dialog=block-edit]");
  }
  async function share(id, action) {
    await rowButton(id, ".share-btn");
    await click(`[data-menu=share] [data-action=${action}]`);
  }

  before(async () => {
    home = homes.make(fixtureFiles(FIXTURES, ["state.json", "images.json"]));
    answers = join(home, "answers.json");
    answer();
    app = await launch({
      home,
      env: { VELLICOR_TEST_DIALOG_ANSWERS: answers },
    });
    driver = app.driver;
    await pageReady(driver);
    await $(row("blk-alpha"));
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("shows folders with counts, the no-folder group and unused rows", async () => {
    const heads = await driver.executeScript(
      `return [...document.querySelectorAll('.lib-folder')].map((h) =>
         [h.dataset.folder, h.querySelector('.lib-folder-count').textContent])`,
    );
    assert.deepEqual(heads, [
      ["f1", "3"],
      ["f2", "1"],
      ["none", "3"],
    ]);
    assert.equal(
      await driver.executeScript(
        "return document.querySelector('.side-head [role=tablist]').getAttribute('aria-label')",
      ),
      "Side bar",
    );
    const unused = await driver.executeScript(
      `return [...document.querySelectorAll('.lib-row.unused')].map((r) => r.dataset.item)`,
    );
    assert.deepEqual(unused, [
      "blk-alpha",
      "blk-beta",
      "blk-gamma",
      "blk-hearth",
      "blk-loose",
    ]);
  });

  it("drags by the grip within a folder and onto another folder's header", async () => {
    await drag("blk-alpha", row("blk-gamma"));
    await waitForEqual(
      "blk-alpha after blk-gamma",
      () => order().then((o) => o.slice(0, 3)),
      [
        ["blk-beta", "f1"],
        ["blk-gamma", "f1"],
        ["blk-alpha", "f1"],
      ],
    );
    await drag("blk-loose", ".lib-folder[data-folder=f2]");
    await waitForEqual(
      "blk-loose in Home",
      () => order().then((o) => o.filter(([, f]) => f === "f2")),
      [
        ["blk-hearth", "f2"],
        ["blk-loose", "f2"],
      ],
    );
    await waitFor(
      "the stored order",
      () =>
        stored()
          ?.library.map((i) => i.id)
          .join() ===
        "blk-beta,blk-gamma,blk-alpha,blk-hearth,blk-intro,blk-closed,blk-loose",
    );
  });

  it("files an item by the organise menu into a folder and limits it to a project", async () => {
    // Right after the drop before it, the first press on the row can go unanswered (noted, not yet mended).
    await waitFor("the organise menu", async () => {
      await rowButton("blk-loose", ".org-btn");
      return (await driver.findElements(By.css("[data-menu=organize]"))).length > 0;
    });
    await click("[data-menu=organize] [data-folder=f1]");
    await waitForEqual(
      "blk-loose in Work",
      () => order().then((o) => o.find(([id]) => id === "blk-loose")),
      ["blk-loose", "f1"],
    );
    await rowButton("blk-loose", ".org-btn");
    await click("[data-menu=organize] [data-project=p1]");
    // The open menu keeps its row in view, though "Available here" no longer lists it.
    await waitFor(
      "the check mark",
      async () =>
        (await (
          await $("[data-menu=organize] [data-project=p1]")
        ).getAttribute("aria-checked")) === "true",
    );
    assert.ok(await driver.findElement(By.css(row("blk-loose"))));
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(
      "blk-loose hidden here",
      async () =>
        (await driver.findElements(By.css(row("blk-loose")))).length === 0,
    );
    await click(".lib-scope-seg button:nth-child(2)");
    assert.equal(
      await (
        await $(`${row("blk-loose")} .lib-scope`)
      ).getAttribute("textContent"),
      "Acme",
    );
    await waitFor(
      "the stored scope",
      () =>
        storedItem("blk-loose")?.projectIds?.[0] === "p1" &&
        storedItem("blk-loose")?.folderId === "f1",
    );
  });

  it("keeps a block that only a closed tab uses, and opens that tab from the in-use dialog", async () => {
    await rowButton("blk-closed", ".delete-btn");
    const dialog = await $("[data-dialog=block-use]");
    assert.match(await dialog.getText(), /“Closed use” is used in one prompt/);
    await click("[data-dialog=block-use] .blockuse-list [data-tab=t2]");
    await waitFor(
      "the closed tab open",
      () =>
        stored()?.tabs.find((t) => t.id === "t2")?.open !== false &&
        stored()?.activeId === "t2",
    );
    assert.ok(await driver.findElement(By.css(row("blk-closed"))));
    assert.equal(
      (await driver.findElements(By.css("[data-dialog=block-use]"))).length,
      0,
    );
  });

  it("saves a new version in the block editor, offers the update in its uses, and restores an old text", async () => {
    // Back to the letter, whose reference to the intro is current.
    await click('.tab-list .tab[data-tab="t1"] .tab-label');
    await waitFor("the letter", () => stored()?.activeId === "t1");
    await openEditor("blk-intro");
    // The version notice grows the dialog; its top edge and what lies above the notice stay put.
    const placed = () =>
      driver.executeScript(
        `const d = document.querySelector('[data-dialog=block-edit]');
         const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; };
         return { dialog: at(d), close: at(d.querySelector('.dialog-head button')), name: at(d.querySelector('[data-field=name]')),
                  height: d.offsetHeight };`,
      );
    const before = await placed();
    await setField(
      "[data-dialog=block-edit] [data-field=text]",
      "Intro text, second version",
    );
    await $("[data-dialog=block-edit] [data-note=changed]");
    const after = await placed();
    assert.ok(after.height > before.height, "the notice did not grow the dialog");
    assert.deepEqual(
      { dialog: after.dialog, close: after.close, name: after.name },
      { dialog: before.dialog, close: before.close, name: before.name },
    );
    await click("[data-dialog=block-edit] [data-action=save]");
    await $('.ref-badge.outdated[data-anchor="a-intro"]');
    await waitFor("version 2", () => storedItem("blk-intro")?.version === 2);

    await openEditor("blk-intro");
    await click("[data-dialog=block-edit] [data-section=uses] .hist-toggle");
    await click(
      "[data-dialog=block-edit] .use-row[data-tab=t1][data-state=outdated] [data-action=update]",
    );
    await $(
      "[data-dialog=block-edit] .use-row[data-tab=t1][data-state=current]",
    );
    await waitFor(
      "no badge",
      async () =>
        (await driver.findElements(By.css('.ref-badge[data-anchor="a-intro"]')))
          .length === 0,
    );

    await click("[data-dialog=block-edit] [data-section=history] .hist-toggle");
    await click("[data-dialog=block-edit] [data-entry='1'] > button");
    assert.deepEqual(
      await driver.executeScript(
        `return [...document.querySelectorAll('.hist-detail .diff-line')].map((l) => l.className.split(' ')[1])`,
      ),
      ["del", "add"],
    );
    await click("[data-dialog=block-edit] [data-action=restore]");
    await click("[data-dialog=block-edit] [data-action=save]");
    await waitFor("version 3 with the first text", () => {
      const b = storedItem("blk-intro");
      return (
        b?.version === 3 &&
        b.content === "Intro text" &&
        b.history?.[0]?.content === "Intro text, second version"
      );
    });
  });

  it("copies with a code, and the pasted code offers the update once the block changed", async () => {
    await share("blk-hearth", "copy-code");
    const copied = await waitFor(
      "the shared text",
      () => clipboard.read().includes("VLS1.") && clipboard.read(),
    );
    assert.match(copied, /^```\nhearth\n```\nBlock “Hearth” \(v1\)/);
    await openEditor("blk-hearth");
    await setField(
      "[data-dialog=block-edit] [data-field=text]",
      "hearth, changed here",
    );
    await click("[data-dialog=block-edit] [data-action=save]");
    await waitFor("version 2", () => storedItem("blk-hearth")?.version === 2);

    const search = await $(".lib-panel .search");
    await search.click();
    await driver
      .actions()
      .keyDown(Key.CONTROL)
      .sendKeys("v")
      .keyUp(Key.CONTROL)
      .perform();
    await driver.actions().clear();
    await $("[data-dialog=import] [data-preview=block][data-match=changed]");
    assert.equal(
      await search.getAttribute("value"),
      "",
      "the code does not land in the search field",
    );
    // The pasted code is version 1, this block version 2: the dialog says so and presses nothing on.
    const note = await $("[data-dialog=import] [data-older]");
    assert.match(await note.getText(), /^Your block is newer \(version 2\) than this one \(version 1\)\./);
    const take = await $("[data-dialog=import] [data-action=update]");
    assert.equal(await take.getText(), "Take this older version");
    assert.doesNotMatch((await take.getAttribute("class")) ?? "", /primary/);
    await take.click();
    await waitFor("the toast", async () =>
      (await toastText()).includes("“Hearth” updated."),
    );
    const covered = await driver.executeScript(
      `const t = document.querySelector('.toast').getBoundingClientRect();
       return [...document.querySelectorAll('.panel-actions button')].filter((b) => {
         const r = b.getBoundingClientRect();
         return r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
       }).map((b) => b.textContent);`,
    );
    assert.deepEqual(covered, [], "the toast covers the result's buttons");
    await waitFor(
      "version 3",
      () =>
        storedItem("blk-hearth")?.version === 3 &&
        storedItem("blk-hearth")?.content === "hearth",
    );
  });

  it("a code pasted on the list or a row's buttons, away from the search field, opens the import dialog", async () => {
    const block = {
      v: 1,
      kind: "snippet",
      id: "pasted-01",
      title: "Pasted",
      content: "pasted text",
      version: 1,
    };
    clipboard.write(`Have a look:\n${await codeOf("VLS1.", block)}\n`);
    const pasteOn = async (target) => {
      await target();
      await driver
        .actions()
        .keyDown(Key.CONTROL)
        .sendKeys("v")
        .keyUp(Key.CONTROL)
        .perform();
      await driver.actions().clear();
      await $("[data-dialog=import] [data-preview=block][data-match=new]");
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor(
        "the dialog closed",
        async () =>
          (await driver.findElements(By.css("[data-dialog=import]")))
            .length === 0,
      );
    };
    // A press on a folder's count, which takes no focus of its own.
    await pasteOn(() => click(".lib-panel .lib-folder-count"));
    // A press on the empty space below the last row.
    await pasteOn(async () => {
      const [x, y] = await driver.executeScript(
        `const s = document.querySelector('.side-scroll').getBoundingClientRect();
         const rows = [...document.querySelectorAll('.lib-panel .lib-row')];
         const last = Math.max(...rows.map((r) => r.getBoundingClientRect().bottom));
         return last < s.bottom - 30 && [Math.round(s.left + s.width / 2), Math.round(s.bottom - 12)];`,
      );
      assert.ok(x, "no empty space below the rows");
      await driver
        .actions()
        .move({ origin: Origin.VIEWPORT, x, y })
        .click()
        .perform();
    });
    await pasteOn(() =>
      driver.executeScript(
        "document.querySelector('.lib-panel .lib-main').focus()",
      ),
    );
    assert.equal(storedItem("pasted-01"), undefined, "nothing imported yet");
  });

  it("saves a .vlshare file and reads it back through the import dialog", async () => {
    const path = join(home, "shared", "hearth");
    mkdirSync(join(home, "shared"));
    answer({ dialog: "save", answer: path });
    await share("blk-hearth", "save-file");
    await waitFor("the file", () => existsSync(`${path}.vlshare`));
    const text = readFileSync(`${path}.vlshare`, "utf8");
    assert.match(text, /\nVLS1\.[A-Za-z0-9_-]+\n$/);

    answer({ dialog: "open", answer: `${path}.vlshare` });
    await click(".lib-import");
    await click("[data-dialog=import] [data-action=open-file]");
    const preview = await $("[data-dialog=import] [data-preview=block]");
    assert.equal(await preview.getAttribute("data-match"), "same");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(
      "the dialog closed",
      async () =>
        (await driver.findElements(By.css("[data-dialog=import]"))).length ===
        0,
    );
  });

  it("imports a pack made outside, with a new folder and its example prompt", async () => {
    const pack = {
      v: 1,
      id: "pack-e2e-01",
      title: "Team kit",
      lang: "en",
      version: 1,
      items: [
        {
          v: 1,
          kind: "snippet",
          id: "kit-item-01",
          title: "Kit one",
          content: "one",
          version: 2,
        },
        {
          v: 1,
          kind: "template",
          id: "kit-item-02",
          title: "Kit two",
          content: "two",
          version: 1,
        },
      ],
      prompts: [{ title: "Kit prompt", content: "Use the kit." }],
    };
    const file = join(home, "shared", "kit.vllib");
    writeFileSync(file, `Our kit:\n${await codeOf("VLL1.", pack)}\n`);
    answer({ dialog: "open", answer: file });
    await click(".lib-import");
    await click("[data-dialog=import] [data-action=open-file]");
    const states = await waitFor("the pack rows", async () => {
      const s = await driver.executeScript(
        `return [...document.querySelectorAll('.import-pack-list li')].map((l) => l.dataset.state)`,
      );
      return s.length === 2 && s;
    });
    assert.deepEqual(states, ["new", "new"]);
    await click("[data-dialog=import] [data-action=import-pack]");
    await waitFor("the toast", async () =>
      (await toastText()).includes(
        "Pack “Team kit” imported: 2 new, 0 updated.",
      ),
    );
    await waitFor("the stored pack", () => {
      const s = stored();
      const folder = s?.libFolders.find((f) => f.name === "Team kit");
      const items =
        s?.library.filter((i) => i.origin?.startsWith("kit-item-")) ?? [];
      return (
        folder &&
        items.length === 2 &&
        items.every((i) => i.folderId === folder.id && i.version === 1) &&
        s.tabs.some(
          (t) => t.title === "Kit prompt" && t.content === "Use the kit.",
        )
      );
    });
  });

  it("deletes a folder by its own button only: a click on the count keeps it", async () => {
    const head = ".lib-folder[data-folder=f2]";
    await driver
      .actions()
      .move({ origin: await $(`${head} .lib-folder-count`) })
      .perform();
    const under = await waitFor("the folder's buttons shown", () =>
      driver.executeScript(
        `const h = document.querySelector(arguments[0]);
         const del = h.querySelector('[data-action=delete-folder]');
         if (getComputedStyle(del).visibility !== 'visible') return null;
         const c = h.querySelector('.lib-folder-count').getBoundingClientRect();
         const d = del.getBoundingClientRect();
         const hit = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);
         return { count: hit?.className, apart: d.right <= c.left || d.left >= c.right };`,
        head,
      ),
    );
    assert.deepEqual(under, { count: "lib-folder-count", apart: true });
    await click(`${head} .lib-folder-count`);
    // A press is answered at once: a deleted folder would be gone from the page by now.
    assert.equal((await driver.findElements(By.css(head))).length, 1);

    await click(`${head} [data-action=delete-folder]`);
    await waitFor("the folder gone, its blocks kept without a folder", () => {
      const s = stored();
      return (
        s &&
        !s.libFolders.some((f) => f.id === "f2") &&
        s.library.some((i) => i.id === "blk-hearth" && !("folderId" in i))
      );
    });
  });

  it("shows four tabs side by side without a scroll bar", async () => {
    const count = () =>
      driver.executeScript("return document.querySelectorAll('.tab-list .tab').length");
    while ((await count()) < 4) {
      const before = await count();
      await click(".tab-list .icon.add");
      await waitFor("one more tab", async () => (await count()) > before);
    }
    // Titles as long as a tab shows at its widest.
    for (let i = 2; i <= 4; i++) {
      // Sent by the page: a tab beyond the row's end takes no press.
      await driver.executeScript(
        `document.querySelector('.tab-list .tab:nth-child(${i})')
           .dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`,
      );
      const input = await $(".name-prompt input");
      await input.clear();
      await input.sendKeys(`A prompt with a long title number ${i}`, Key.ENTER);
      await waitFor("the new title", () =>
        driver.executeScript(
          `return document.querySelector('.tab-list .tab:nth-child(${i}) .tab-label').textContent.startsWith('A prompt with')`,
        ),
      );
    }
    await waitFor("the row of tabs laid out", async () =>
      driver.executeScript(
        `const l = document.querySelector('.tab-list');
         return l.scrollWidth <= l.clientWidth + 1 && !document.querySelector('.tab-scroll.on');`,
      ),
    );
  });
});

