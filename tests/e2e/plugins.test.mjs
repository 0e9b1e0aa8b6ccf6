import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { invokeInPage as call, launch, pageReady, tempHomes, waitFor } from "./harness.mjs";

function startServer() {
  const server = createServer((req, res) => {
    server.hits.push(req.url);
    res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("hello from loopback");
  });
  server.hits = [];
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

describe("the page's HTTP client", () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(() => new Promise((ok) => server.close(ok)));

  it("refuses an address outside its scope before any request leaves", async () => {
    const app = await launch();
    try {
      await pageReady(app.driver);
      const url = `http://127.0.0.1:${server.address().port}/x`;
      const r = await call(app.driver, "plugin:http|fetch", { method: "GET", url, headers: [] });
      assert.equal(r.ok, false);
      assert.equal(r.error.kind, "out_of_scope");
      assert.match(r.error.message, /not allowed by the HTTP scope/);
      assert.deepEqual(server.hits, []);
    } finally {
      await app.stop();
    }
  });

  it("reaches a loopback server that the test build's extra scope admits", async () => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const app = await launch({ env: { VELLICOR_TEST_HTTP_SCOPE: `${base}/*` } });
    try {
      await pageReady(app.driver);
      const r = await call(app.driver, "plugin:http|fetch", { method: "GET", url: `${base}/ok`, headers: [] });
      assert.equal(r.ok, true, r.error);
      assert.equal(r.value.status, 200);
      assert.equal(r.value.body, "hello from loopback");
      assert.deepEqual(server.hits, ["/ok"]);
    } finally {
      await app.stop();
    }
  });
});

describe("a reply whose page has gone", () => {
  it("is dropped, and the application keeps answering", async () => {
    // The server answers only when the test says so: after the page that asked has been replaced.
    let arrived;
    const request = new Promise((ok) => (arrived = ok));
    const server = createServer((req, res) => arrived(res));
    await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
    const base = `http://127.0.0.1:${server.address().port}`;
    const app = await launch({ env: { VELLICOR_TEST_HTTP_SCOPE: `${base}/*` } });
    try {
      await pageReady(app.driver);
      await app.driver.executeScript(
        `window.__VELLICOR_IPC__.invoke("plugin:http|fetch", { method: "GET", url: arguments[0], headers: [] });`,
        `${base}/slow`,
      );
      const res = await request;
      await app.driver.navigate().refresh();
      await pageReady(app.driver);
      // The application closes its connection when its fetch is done, just before it hands the reply on.
      const read = new Promise((ok) => res.socket.once("close", ok));
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("late");
      await read;
      assert.deepEqual(await call(app.driver, "plugin:app|version"), { ok: true, value: "1.5.0" });
    } finally {
      await app.stop();
      await new Promise((ok) => server.close(ok));
    }
  });
});

describe("links, dialogs and store files", () => {
  let app;
  let openerLog;
  let dialogLog;
  // The one home of both starts, removed after them.
  const homes = tempHomes("vl-e2e-plugins-");
  before(async () => {
    const home = homes.make();
    app = await launch({ home });
    openerLog = join(home, "opener.log");
    dialogLog = join(home, "dialog.log");
    await app.stop();
    // Same home again, now with the logs that stand in for the desktop's handlers.
    app = await launch({
      home,
      env: { VELLICOR_TEST_OPENER_LOG: openerLog, VELLICOR_TEST_DIALOG_LOG: dialogLog,
             VELLICOR_TEST_DIALOG_ANSWERS: join(app.home, "answers.json") },
    });
    writeFileSync(join(app.home, "answers.json"), JSON.stringify([{ dialog: "message", answer: "Ok" }]));
    await pageReady(app.driver);
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("opens an outside link with target _blank through the desktop and leaves the page where it is", async () => {
    const before = await app.driver.getCurrentUrl();
    // The last link is a marker: links open in the order they were clicked, so once it is in the log
    // any wrongly opened link before it would be too.
    await app.driver.executeScript(`
      for (const [href, target] of [
        ["https://example.com/docs", "_blank"],
        ["file:///etc/hosts", "_blank"],
        ["https://example.com/marker", "_blank"],
      ]) {
        const a = document.createElement("a");
        a.href = href;
        a.target = target;
        a.textContent = href;
        document.body.append(a);
        a.click();
        a.remove();
      }`);
    const opened = () => {
      try {
        return readFileSync(openerLog, "utf8")
          .trim()
          .split("\n")
          .map((l) => JSON.parse(l).url);
      } catch {
        return []; // not written yet, or caught mid-line
      }
    };
    await waitFor("the marker link", () => opened().includes("https://example.com/marker"));
    assert.deepEqual(opened(), ["https://example.com/docs", "https://example.com/marker"]);
    assert.equal(await app.driver.getCurrentUrl(), before);
  });

  it("replaces the page's alert by a native message dialog", async () => {
    await app.driver.executeScript(`window.alert("Gespeichert")`);
    await waitFor(
      "the message dialog",
      () => existsSync(dialogLog) && /Gespeichert/.test(readFileSync(dialogLog, "utf8")),
    );
  });

  it("writes a store file into the data folder, pretty-printed and in the page's key order", async () => {
    const value = { tabs: [], activeId: null, library: [], libFolders: [], nodes: [] };
    assert.equal((await call(app.driver, "plugin:store|set", { path: "probe.json", key: "state", value })).ok, true);
    assert.equal((await call(app.driver, "plugin:store|save", { path: "probe.json" })).ok, true);
    const text = readFileSync(join(app.home, "data", "it.korvanta.vellicor", "probe.json"), "utf8");
    assert.equal(text, JSON.stringify({ state: value }, null, 2));
    const escape = await call(app.driver, "plugin:store|save", { path: "../escape.json" });
    assert.equal(escape.ok, false);
  });
});
