import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { startFakeProvider } from "./fakeProvider.mjs";
import {
  editorText,
  element,
  launch,
  pageReady,
  reloadWithSettings,
  seedData,
  storedState,
  tempHomes,
  waitFor,
  waitForEqual,
} from "./harness.mjs";

const DOC = "Hello world.\nBLOCK TEXT STAYS HERE\nGoodbye.";
const BLOCK = { from: 13, to: 34 };

function seed(home) {
  const tab = {
    id: "t1",
    title: "Letter",
    content: DOC,
    vars: {},
    anchors: [{ id: "a1", ...BLOCK, ref: { kind: "block", srcId: "b1", title: "Sig", rev: "2", base: "BLOCK TEXT STAYS HERE" } }],
  };
  const library = [{ id: "b1", kind: "snippet", title: "Sig", content: "BLOCK TEXT STAYS HERE", version: 2 }];
  const state = { tabs: [tab], activeId: "t1", library, libFolders: [], nodes: [] };
  seedData(home, { "state.json": state });
}

function storedTab(home) {
  const state = storedState(home);
  return state ? (state.tabs.find((t) => t.id === state.activeId) ?? null) : null;
}



async function startWithProvider(home, baseUrl) {
  const app = await launch({ home });
  await pageReady(app.driver);
  await reloadWithSettings(app.driver, { "vl.ai": { provider: "custom", url: baseUrl, model: "fake-model" } });
  await waitFor("the seeded prompt", async () => (await editorText(app.driver)) === DOC);
  return app;
}

async function openAiDialog(driver) {
  await driver.findElement(By.css("[data-ai=open]")).click();
  const send = await element(driver, "[data-ai=send]");
  await waitFor("a usable send button", async () => send.isEnabled());
  return send;
}

describe("AI assistance in the editor", () => {
  const homes = tempHomes("vl-e2e-ai-");
  let home;
  let app;
  let provider;
  after(async () => {
    await app?.stop();
    await provider?.close();
    homes.remove();
  });

  it("improves a prompt that holds a locked block: the block is sent as a placeholder and comes back untouched", async () => {
    provider = await startFakeProvider({ rewrite: (t) => t.replace("Hello", "Hi").replace("Goodbye", "Bye") });
    home = homes.make();
    seed(home);
    app = await startWithProvider(home, provider.baseUrl);
    const { driver } = app;

    const send = await openAiDialog(driver);
    const sentShown = await (await element(driver, "[data-ai=sent]")).getText();
    assert.match(sentShown, /\[.+ 1: Sig\]/);
    await send.click();

    const accept = await waitFor("the answer", async () => {
      const buttons = await driver.findElements(By.css(".ai-dialog .dialog-actions button.primary"));
      return buttons.length && (await buttons[0].isEnabled()) ? buttons[0] : null;
    });
    await accept.click();
    await waitFor("the dialog to close", async () => (await driver.findElements(By.css(".ai-dialog"))).length === 0);

    await waitForEqual("the improved prompt", () => editorText(driver), "Hi world.\nBLOCK TEXT STAYS HERE\nBye.");
    const tab = await waitFor("the saved prompt", () => {
      const t = storedTab(home);
      return t && t.content.startsWith("Hi") ? t : null;
    });
    const anchor = tab.anchors.find((a) => a.id === "a1");
    assert.equal(tab.content.slice(anchor.from, anchor.to), "BLOCK TEXT STAYS HERE");

    // The block's text never left the computer.
    const chat = provider.requests.find((r) => r.url.endsWith("/chat/completions"));
    const body = JSON.stringify(chat.body);
    assert.ok(!body.includes("BLOCK TEXT STAYS HERE"), body);
    assert.match(chat.body.messages[0].content, /protected placeholders/);
    assert.equal(chat.body.model, "fake-model");
    assert.equal(chat.body.stream, true);
  });

  it("Escape while the answer streams cancels it and leaves the document unchanged", async () => {
    await app?.stop();
    await provider?.close();
    provider = await startFakeProvider({ rewrite: () => "X".repeat(400), hold: true });
    seed(home);
    app = await startWithProvider(home, provider.baseUrl);
    const { driver } = app;

    const send = await openAiDialog(driver);
    await send.click();
    await waitFor("streamed text", async () => {
      const pre = await driver.findElements(By.css("[data-ai=stream]"));
      return pre.length && (await pre[0].getText()).length > 0;
    });
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the dialog to close", async () => (await driver.findElements(By.css(".ai-dialog"))).length === 0);
    // Once the provider has seen the stream end, no more of the answer can reach the page.
    await waitFor("the stream to be cancelled", () => provider.cancelled === 1, 10_000);
    assert.equal(await editorText(driver), DOC);
  });
});
