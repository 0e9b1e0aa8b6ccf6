import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { startFakeProvider } from "./fakeProvider.mjs";
import { dataDir, editorText, launch, pageReady, reloadWithSettings, tempHomes, waitFor } from "./harness.mjs";

const DOC = "Hello world.\nGoodbye.";

/**
 * Sits between the program and the fake provider: passes requests on, holds every answer back, and
 * counts the connections the program has dropped.
 */
async function holdingProxy(target) {
  const { hostname, port } = new URL(target);
  const seen = { opened: 0, dropped: 0 };
  const sockets = new Set();
  const server = createServer((client) => {
    seen.opened++;
    const upstream = connect(Number(port), hostname);
    sockets.add(client).add(upstream);
    client.pipe(upstream);
    client.on("close", () => {
      seen.dropped++;
      upstream.destroy();
    });
    for (const s of [client, upstream]) s.on("error", () => {});
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}${new URL(target).pathname}`,
    seen,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}


describe("closing the AI dialog while the service holds the request", () => {
  const homes = tempHomes("vl-e2e-aicancel-");
  let app;
  let provider;
  let proxy;
  after(async () => {
    await app?.stop();
    await proxy?.close();
    await provider?.close();
    homes.remove();
  });

  it("ends the native stream and leaves the document unchanged", async () => {
    provider = await startFakeProvider({ rewrite: () => "CHANGED" });
    proxy = await holdingProxy(provider.baseUrl);
    const tab = { id: "t1", title: "Letter", content: DOC, vars: {}, anchors: [] };
    const state = { tabs: [tab], activeId: "t1", library: [], libFolders: [], nodes: [] };
    const home = homes.make({ "state.json": state });
    app = await launch({ home });
    const { driver } = app;
    await pageReady(driver);
    await reloadWithSettings(driver, { "vl.ai": { provider: "custom", url: proxy.baseUrl, model: "fake-model" } });
    await waitFor("the seeded prompt", async () => (await editorText(driver)) === DOC);

    await driver.findElement(By.css("[data-ai=open]")).click();
    const send = await driver.findElement(By.css("[data-ai=send]"));
    await waitFor("a usable send button", () => send.isEnabled());
    await send.click();
    await waitFor("the request at the provider", () =>
      provider.requests.some((r) => r.url.endsWith("/chat/completions")),
    );
    await driver.findElement(By.css(".ai-dialog .dialog-head button")).click();

    await waitFor("the program to drop the held request", () => proxy.seen.dropped === 1, 15_000);
    assert.equal(proxy.seen.opened, 1);
    assert.equal((await driver.findElements(By.css(".ai-dialog"))).length, 0);
    assert.equal(await editorText(driver), DOC);
    const stored = JSON.parse(readFileSync(join(dataDir(home), "state.json"), "utf8")).state.tabs[0];
    assert.equal(stored.content, DOC);
  });
});
