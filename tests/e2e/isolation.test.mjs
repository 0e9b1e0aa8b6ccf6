import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { invokeInPage as call, launch, pageReady, waitFor } from "./harness.mjs";

const PROBE = `return {
  ipc: typeof window.__VELLICOR_IPC__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellicor),
}`;

describe("the command channel's isolation", () => {
  let app;
  before(async () => {
    app = await launch();
    await pageReady(app.driver);
  });
  after(async () => app?.stop());

  it("leaves the page's own scripts the channel object but neither the handler nor the key", async () => {
    assert.deepEqual(await app.driver.executeScript(PROBE), { ipc: "object", handler: "undefined" });
    // Nothing the page can read holds a run key.
    const exposed = await app.driver.executeScript(
      `const texts = [document.documentElement.outerHTML];
       for (const name of Object.getOwnPropertyNames(window)) {
         try { const v = window[name]; if (typeof v === "string") texts.push(v); } catch {}
       }
       return texts.filter((t) => /[0-9a-f]{32}/.test(t)).length;`,
    );
    assert.equal(exposed, 0);
    assert.deepEqual(await call(app.driver, "plugin:app|version"), { ok: true, value: "1.5.0" });
  });

  it("gives no frame a way to the core, sandboxed or not", async () => {
    for (const sandbox of [null, "allow-scripts", "allow-scripts allow-same-origin"]) {
      await app.driver.executeScript(
        `document.querySelectorAll("iframe[data-probe]").forEach((f) => f.remove());
         const f = document.createElement("iframe");
         f.dataset.probe = "";
         if (arguments[0] !== null) f.setAttribute("sandbox", arguments[0]);
         f.src = "/probe-frame.html";
         document.body.append(f);`,
        sandbox,
      );
      const frame = await app.driver.findElement(By.css("iframe[data-probe]"));
      await app.driver.switchTo().frame(frame);
      try {
        await waitFor("the frame's page", () => app.driver.executeScript("return document.readyState === 'complete'"));
        assert.deepEqual(await app.driver.executeScript(PROBE), { ipc: "undefined", handler: "undefined" }, String(sandbox));
      } finally {
        await app.driver.switchTo().defaultContent();
      }
    }
  });

  it("keeps the port to the core when a page script offers a port of its own", async () => {
    const r = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const fake = new MessageChannel();
       let stolen = 0;
       fake.port1.onmessage = () => stolen++;
       window.postMessage("vellicor-channel-port", "*", [fake.port2]);
       setTimeout(() => window.__VELLICOR_IPC__.invoke("plugin:app|name").then(
         (name) => done({ name, stolen }), (e) => done({ error: String(e) })), 0);`,
    );
    assert.deepEqual(r, { name: "Vellicor", stolen: 0 });
  });
});
