import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { launch, ORIGIN, pageReady, waitFor } from "./harness.mjs";

describe("the application window", () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => app?.stop());

  it("shows the embedded page in a 1280 × 800 window titled Vellicor", async () => {
    const { driver } = app;
    await pageReady(driver);
    assert.equal(await driver.getTitle(), "Vellicor");
    assert.equal(await driver.getCurrentUrl(), `${ORIGIN}/index.html`);
    assert.equal(await driver.executeScript("return document.querySelector('h1').textContent"), "Vellicor");
    const rect = await driver.manage().window().getRect();
    assert.deepEqual([rect.width, rect.height], [1280, 800]);
  });

  it("cannot be made smaller than 960 × 520", async () => {
    const win = app.driver.manage().window();
    await win.setRect({ width: 500, height: 300 });
    const rect = await win.getRect();
    assert.ok(rect.width >= 960 && rect.height >= 520, JSON.stringify(rect));
    await win.setRect({ width: 1280, height: 800 });
  });

  it("serves the same page for / and /index.html, and the index for unknown paths", async () => {
    const { driver } = app;
    // What the scheme serves, read from inside the page: the live document varies with its own scripts.
    const served = (path) =>
      driver.executeAsyncScript(
        `const [path, done] = arguments;
         fetch(path).then(
           async (r) => done({ status: r.status, headers: [...r.headers].sort(), text: await r.text() }),
           (e) => done(String(e)));`,
        path,
      );
    const index = await served("/index.html");
    assert.equal(index.status, 200);
    assert.ok(
      index.headers.some(([k, v]) => k === "content-type" && v.startsWith("text/html")),
      String(index.headers),
    );
    assert.match(index.text, /<div id="root">/);
    for (const path of ["/", "/no/such/page"]) {
      assert.deepEqual(await served(path), index, path);
      await driver.get(ORIGIN + path);
      await pageReady(driver);
    }
  });

  it("shows the quick view for #quick", async () => {
    const { driver } = app;
    await driver.get(`${ORIGIN}/index.html#quick`);
    await pageReady(driver);
    assert.equal(await driver.executeScript("return document.querySelector('[data-view]').dataset.view"), "quick");
    assert.equal(await driver.executeScript("return document.documentElement.classList.contains('is-quick')"), true);
  });

  describe("under the security policy", () => {
    let server;
    let hits = 0;
    before(async () => {
      server = createServer((_req, res) => {
        hits++;
        res.writeHead(200, { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" });
        res.end();
      });
      await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
    });
    after(() => new Promise((ok) => server.close(ok)));

    it("refuses an outside image and an outside connection before they leave the page", async () => {
      const { driver } = app;
      await driver.get(`${ORIGIN}/index.html`);
      await pageReady(driver);
      const url = `http://127.0.0.1:${server.address().port}/x.png`;
      // The violation reports come as their own tasks, after the refusals: the page records all four and
      // the test waits until it has them.
      await driver.executeScript(
        `const [url] = arguments;
         const seen = (window.__vlCsp = { violations: [] });
         document.addEventListener("securitypolicyviolation", (e) => seen.violations.push(e.violatedDirective));
         const i = new Image();
         i.onload = () => (seen.image = "loaded");
         i.onerror = () => (seen.image = "refused");
         i.src = url;
         fetch(url).then(() => (seen.connection = "loaded"), () => (seen.connection = "refused"));`,
        url,
      );
      const result = await waitFor("both refusals and both reports", () =>
        driver.executeScript(
          `const s = window.__vlCsp;
           const reported = ["img-src", "connect-src"].every((d) => s.violations.some((v) => v.startsWith(d)));
           return s.image && s.connection && reported && s;`,
        ),
      );
      assert.equal(result.image, "refused");
      assert.equal(result.connection, "refused");
      assert.ok(result.violations.some((d) => d.startsWith("img-src")), JSON.stringify(result.violations));
      assert.ok(result.violations.some((d) => d.startsWith("connect-src")), JSON.stringify(result.violations));
      assert.equal(hits, 0);
    });

    it("admits the page's own scripts by the hashes in the served policy", async () => {
      const { driver } = app;
      const policy = await driver.executeAsyncScript(
        `const done = arguments[0];
         fetch("/index.html").then((r) => done(r.headers.get("Content-Security-Policy")), (e) => done(String(e)));`,
      );
      const scripts = await driver.executeScript(
        "return [...document.querySelectorAll('script[src]')].map((s) => new URL(s.src).pathname)",
      );
      assert.ok(scripts.length > 0);
      const hashes = [];
      for (const path of scripts) {
        const digest = await driver.executeAsyncScript(
          `const [path, done] = arguments;
           fetch(path).then((r) => r.arrayBuffer()).then((b) => crypto.subtle.digest("SHA-256", b))
             .then((d) => done(btoa(String.fromCharCode(...new Uint8Array(d)))), (e) => done(String(e)));`,
          path,
        );
        hashes.push(`'sha256-${digest}'`);
      }
      const scriptSrc = policy.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src "));
      for (const h of hashes) assert.ok(scriptSrc.includes(h), `${h} missing from ${scriptSrc}`);
    });
  });
});
