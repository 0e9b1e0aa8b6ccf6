import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { invokeInPage as call, launch, ORIGIN, pageReady } from "./harness.mjs";

describe("the command channel", () => {
  let app;
  before(async () => {
    app = await launch();
    await pageReady(app.driver);
  });
  after(async () => app?.stop());

  it("answers a granted shell command", async () => {
    assert.deepEqual(await call(app.driver, "plugin:app|version"), { ok: true, value: "1.5.0" });
    assert.deepEqual(await call(app.driver, "plugin:app|identifier"), { ok: true, value: "it.korvanta.vellicor" });
  });

  it("refuses shell commands that no permission grants", async () => {
    for (const cmd of ["plugin:global-shortcut|register", "plugin:window|set_position", "plugin:fs|remove"]) {
      const r = await call(app.driver, cmd);
      assert.equal(r.ok, false, cmd);
      assert.match(r.error, /not allowed/, cmd);
    }
  });

  it("answers unknown and not yet built commands with errors in their own form", async () => {
    assert.deepEqual(await call(app.driver, "no_such_command"), {
      ok: false,
      error: "command no_such_command not found",
    });
    const text = await call(app.driver, "team_dir_list", { root: "/tmp", rel: "" });
    assert.equal(text.ok, false);
    assert.equal(typeof text.error, "string");
    const record = await call(app.driver, "speech_record_start", { device: null });
    assert.equal(record.ok, false);
    assert.deepEqual(Object.keys(record.error), ["kind", "message"]);
    assert.equal(record.error.kind, "engine");
  });

  it("reads arguments strictly and runs a command only with good ones", async () => {
    const bad = await call(app.driver, "quick_hide", { paste: "true" });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /`paste`/);
    assert.deepEqual(await call(app.driver, "quick_hide", { paste: false }), { ok: true, value: null });
    assert.deepEqual(await call(app.driver, "quick_paste_supported", { junk: 1 }), { ok: true, value: false });
  });

  it("delivers every event once and in the order it was emitted", async () => {
    const got = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const ipc = window.__VELLICOR_IPC__;
       const seen = [];
       ipc.listen("test://burst", (e) => seen.push(e.payload)).then(async (stop) => {
         await Promise.all(Array.from({ length: 200 }, (_, i) => ipc.invoke("plugin:event|emit", { event: "test://burst", payload: i })));
         setTimeout(() => { stop(); done(seen); }, 200);
       });`,
    );
    assert.deepEqual(got, Array.from({ length: 200 }, (_, i) => i));
  });

  it("stops delivering after the last listener ends", async () => {
    const got = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const ipc = window.__VELLICOR_IPC__;
       const seen = [];
       ipc.listen("test://once", (e) => seen.push(e.payload)).then(async (stop) => {
         await ipc.invoke("plugin:event|emit", { event: "test://once", payload: 1 });
         await new Promise((r) => setTimeout(r, 100));
         stop();
         await ipc.invoke("plugin:event|emit", { event: "test://once", payload: 2 });
         setTimeout(() => done(seen), 150);
       });`,
    );
    assert.deepEqual(got, [1]);
  });

  it("never navigates the window to an outside page", async () => {
    await app.driver.executeScript(`location.href = "http://127.0.0.1:9/"`);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await app.driver.getCurrentUrl(), `${ORIGIN}/index.html`);
  });
});
