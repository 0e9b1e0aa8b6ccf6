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
      assert.equal(r.error.kind, "not_allowed", cmd);
      assert.equal(r.error.message, `${cmd.slice("plugin:".length)} not allowed`, cmd);
    }
  });

  it("answers unknown and not yet built commands, and failing ones, with errors in their own form", async () => {
    assert.deepEqual(await call(app.driver, "no_such_command"), {
      ok: false,
      error: { kind: "not_found", message: "command no_such_command not found" },
    });
    const text = await call(app.driver, "team_dir_list", { root: "/tmp", rel: "" });
    assert.equal(text.ok, false);
    assert.equal(typeof text.error, "string");
    // No microphone here: the start fails with its own error record.
    const record = await call(app.driver, "speech_record_start", { device: null });
    assert.equal(record.ok, false);
    assert.deepEqual(Object.keys(record.error), ["kind", "message"]);
    assert.equal(record.error.kind, "no_device");
  });

  it("reads arguments strictly and runs a command only with good ones", async () => {
    const bad = await call(app.driver, "quick_hide", { paste: "true" });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /`paste`/);
    assert.deepEqual(await call(app.driver, "quick_hide", { paste: false }), { ok: true, value: null });
    assert.deepEqual(await call(app.driver, "quick_paste_supported", { junk: 1 }), { ok: true, value: false });
  });

  // Events arrive in the order they were emitted, so an event emitted last is a marker: once it is
  // in, everything emitted before it that was going to arrive has arrived.
  it("delivers every event once and in the order it was emitted", async () => {
    const got = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const ipc = window.__VELLICOR_IPC__;
       const seen = [];
       let marked;
       const marker = new Promise((ok) => (marked = ok));
       ipc.listen("test://burst", (e) => (e.payload === "end" ? marked() : seen.push(e.payload))).then(async (stop) => {
         await Promise.all(Array.from({ length: 200 }, (_, i) => ipc.invoke("plugin:event|emit", { event: "test://burst", payload: i })));
         await ipc.invoke("plugin:event|emit", { event: "test://burst", payload: "end" });
         await marker;
         stop();
         done(seen);
       });`,
    );
    assert.deepEqual(got, Array.from({ length: 200 }, (_, i) => i));
  });

  // A message of megabytes is read off the shell's main loop; the ones sent after it wait for it.
  it("handles a big message and the small ones sent after it in the order they were sent", async () => {
    const got = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const ipc = window.__VELLICOR_IPC__;
       const seen = [];
       let marked;
       const marker = new Promise((ok) => (marked = ok));
       const big = "é🎉".repeat(700000);
       ipc.listen("test://big", (e) => (e.payload === "end" ? marked() : seen.push(e.payload === big ? "big" : e.payload))).then(async (stop) => {
         const broken = ipc.invokeJson("plugin:event|emit", '{"event":"test://big","payload":"' + big + '"').then(() => "answered", (e) => e.kind);
         const sent = [
           ipc.invoke("plugin:event|emit", { event: "test://big", payload: 1 }),
           ipc.invokeJson("plugin:event|emit", JSON.stringify({ event: "test://big", payload: big })),
           ...[2, 3].map((payload) => ipc.invoke("plugin:event|emit", { event: "test://big", payload })),
         ];
         await Promise.all(sent);
         await ipc.invoke("plugin:event|emit", { event: "test://big", payload: "end" });
         await marker;
         stop();
         done([await broken, ...seen]);
       });`,
    );
    assert.deepEqual(got, ["malformed", 1, "big", 2, 3]);
  });

  it("stops delivering after the last listener ends", async () => {
    const got = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const ipc = window.__VELLICOR_IPC__;
       const seen = [];
       let first, marked;
       const delivered = new Promise((ok) => (first = ok));
       const marker = new Promise((ok) => (marked = ok));
       ipc.listen("test://once", (e) => (seen.push(e.payload), first())).then(async (stop) => {
         await ipc.invoke("plugin:event|emit", { event: "test://once", payload: 1 });
         await delivered;
         stop();
         await ipc.invoke("plugin:event|emit", { event: "test://once", payload: 2 });
         const stopMarker = await ipc.listen("test://marker", () => marked());
         await ipc.invoke("plugin:event|emit", { event: "test://marker", payload: null });
         await marker;
         stopMarker();
         done(seen);
       });`,
    );
    assert.deepEqual(got, [1]);
  });

  it("never navigates the window to an outside page, nor to a blank one", async () => {
    // A navigation let through unloads the page as soon as the window's decision comes back, and that
    // decision comes back before the answer to a command sent after the navigation started (it starts
    // from a timer of its own, which runs before the one below).
    for (const target of ["http://127.0.0.1:9/", "about:blank"]) {
      const unloaded = await app.driver.executeAsyncScript(
        `const done = arguments[1];
         let unloaded = false;
         addEventListener("beforeunload", () => (unloaded = true));
         location.href = arguments[0];
         setTimeout(() => window.__VELLICOR_IPC__.invoke("plugin:app|version").then(() => done(unloaded)));`,
        target,
      );
      assert.equal(unloaded, false, target);
      assert.equal(await app.driver.getCurrentUrl(), `${ORIGIN}/index.html`, target);
    }
  });
});
