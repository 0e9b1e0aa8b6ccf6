// Updates in the real window against a loopback HTTPS server that stands in for the update host, with a
// release made by the project's release script and a minisign key made here.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { basename, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { editorReady, element, launch, reloadWithSettings, tempHomes, waitFor } from "./harness.mjs";
import { certificate } from "./tls.mjs";

/** The update host the program and the page were built with: its build folder's settings. */
function updateHost() {
  const bin = resolve(process.env.VELLICOR_BIN ?? "build/src/vellicor");
  const file = resolve(bin, "../../build-settings.json");
  return JSON.parse(readFileSync(file, "utf8")).settings.VELLICOR_UPDATE_HOST;
}

function run(command, args) {
  const r = spawnSync(command, args);
  assert.equal(r.status, 0, `${command} failed: ${r.stderr}`);
  return String(r.stdout);
}

/** A minisign key pair, and a release of `program` as `version` made by the release script. */
function keys(dir) {
  mkdirSync(dir, { recursive: true });
  run("minisign", [
    "-G",
    "-W",
    "-p",
    join(dir, "key.pub"),
    "-s",
    join(dir, "key.sec"),
  ]);
  return {
    pub: readFileSync(join(dir, "key.pub")).toString("base64"),
    sec: join(dir, "key.sec"),
  };
}
function release(root, host, key, version, bytes) {
  const dir = join(root, `release-${version}`);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "program"), bytes);
  run(resolve("scripts/make-release.sh"), [
    join(dir, "program"),
    version,
    `https://${host}/vl/`,
    key.sec,
    dir,
  ]);
  const manifest = JSON.parse(readFileSync(join(dir, "latest.json"), "utf8"));
  const url = manifest.platforms["linux-x86_64"].url;
  return {
    manifest,
    name: basename(new URL(url).pathname),
    package: readFileSync(join(dir, basename(url))),
  };
}

/**
 * The update site: /vl/latest.json, /vl/version.json and packages, each answer changeable by the test.
 * A package is sent in two halves; the second waits for `releaseRest()` once `holdPackages` is set.
 */
async function updateSite(tls) {
  const site = {
    manifest: null,
    versionFile: null,
    packages: new Map(),
    holdPackages: false,
    requests: [],
  };
  let release = null;
  const held = new Promise((ok) => (release = ok));
  site.releaseRest = () => release();
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    site.requests.push(req.url);
    const json = (value) => {
      if (value === null) return res.writeHead(404).end("not found");
      res
        .writeHead(200, { "Content-Type": "application/json" })
        .end(JSON.stringify(value));
    };
    if (req.url === "/vl/latest.json") return json(site.manifest);
    if (req.url === "/vl/version.json") return json(site.versionFile);
    const body = site.packages.get(req.url);
    if (!body) return res.writeHead(404).end("not found");
    res.writeHead(200, {
      "Content-Type": "application/gzip",
      "Content-Length": body.length,
    });
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    const rest = () => res.end(body.subarray(half));
    if (site.holdPackages) held.then(rest);
    else rest();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  site.address = `127.0.0.1:${server.address().port}`;
  site.close = () => new Promise((ok) => server.close(ok));
  return site;
}

const status = (driver) =>
  driver.executeScript(`const s = document.querySelector('[data-about=update] [role=status]');
    return s ? { text: s.textContent, html: s.innerHTML } : null;`);

async function openAbout(driver) {
  await driver.findElement(By.css(".app-menu-btn")).click();
  await (await element(driver, "[data-id=about]")).click();
  await element(driver, ".dialog.about");
  await waitFor("the version", async () =>
    (
      await driver.findElement(By.css("[data-about=version]")).getText()
    ).includes("1.5.0"),
  );
}

async function check(driver) {
  await driver
    .findElement(By.css("[data-about=update] button.primary"))
    .click();
}

describe("updates", () => {
  const folders = tempHomes("vl-e2e-updates-");
  let root, host, tls, key, site;
  before(async () => {
    root = folders.make();
    host = updateHost();
    tls = certificate(root, host);
    key = keys(join(root, "keys"));
    site = await updateSite(tls);
  });
  after(async () => {
    await site?.close();
    folders.remove();
  });

  function env(name) {
    const target = join(root, name, "vellicor");
    mkdirSync(join(root, name), { recursive: true });
    writeFileSync(target, "the running program");
    return {
      target,
      restarts: join(root, name, "restarts.log"),
      opened: join(root, name, "opened.log"),
      vars: {
        VELLICOR_TEST_CA: tls.certFile,
        VELLICOR_TEST_UPDATE_SERVER: site.address,
        VELLICOR_TEST_UPDATE_PUBKEY: key.pub,
        VELLICOR_TEST_UPDATE_TARGET: target,
        VELLICOR_TEST_RESTART_LOG: join(root, name, "restarts.log"),
        VELLICOR_TEST_OPENER_LOG: join(root, name, "opened.log"),
      },
    };
  }

  it("About checks, installs a signed update with progress and restarts; a tampered one is refused", async () => {
    const e = env("install");
    const newer = release(
      root,
      host,
      key,
      "1.6.0",
      Buffer.from("the program, version 1.6.0\n".repeat(40_000)),
    );
    const app = await launch({ env: e.vars });
    try {
      const { driver } = app;
      await editorReady(driver);

      site.manifest = { ...newer.manifest, version: "1.5.0" };
      await openAbout(driver);
      await check(driver);
      await waitFor(
        "up to date",
        async () => (await status(driver))?.html.includes("about-ok"),
        20_000,
      );

      site.manifest = newer.manifest;
      site.packages.set(`/vl/${newer.name}`, newer.package);
      site.holdPackages = true;
      await check(driver);
      const install = await element(driver, "[data-about=install]", 20_000);
      await install.click();
      await waitFor(
        "a part of the download",
        () =>
          driver.executeScript(
            "const p = document.querySelector('.about-progress'); return p && p.value > 0;",
          ),
        20_000,
      );
      assert.ok(!existsSync(e.restarts));
      site.releaseRest();
      await waitFor("the restart", () => holdsWholeLine(e.restarts), 20_000);
      const restart = JSON.parse(readFileSync(e.restarts, "utf8").trim());
      assert.equal(
        restart.path,
        resolve(process.env.VELLICOR_BIN ?? "build/src/vellicor"),
      );
      assert.equal(
        readFileSync(e.target, "utf8"),
        "the program, version 1.6.0\n".repeat(40_000),
      );
      assert.ok(await element(driver, "[data-about=progress]"));

      // A package whose bytes are not the signed ones: refused, the program file untouched.
      const later = release(
        root,
        host,
        key,
        "1.7.0",
        Buffer.from("the program, version 1.7.0\n"),
      );
      const tampered = Buffer.from(later.package);
      tampered[tampered.length - 9] ^= 0xff;
      site.manifest = later.manifest;
      site.packages.set(`/vl/${later.name}`, tampered);
      site.holdPackages = false;
      await driver
        .findElement(By.css(".dialog.about .dialog-head button"))
        .click();
      await openAbout(driver);
      await check(driver);
      await (await element(driver, "[data-about=install]", 20_000)).click();
      await element(driver, "[data-about=failed]", 20_000);
      assert.equal(
        readFileSync(e.target, "utf8"),
        "the program, version 1.6.0\n".repeat(40_000),
      );
      assert.equal(
        readFileSync(e.restarts, "utf8").trim().split("\n").length,
        1,
      );
      assert.deepEqual(
        readdirLeftovers(e.target),
        [],
        "no temporary file stays beside the program",
      );
    } finally {
      await app.stop();
    }
  });

  it("with only the version file newer it offers the download page; the automatic check marks the menu", async () => {
    const e = env("available");
    site.manifest = null;
    site.versionFile = { version: "1.6.0", url: "https://elsewhere.example/" };
    const app = await launch({ env: e.vars });
    try {
      const { driver } = app;
      await editorReady(driver);
      await openAbout(driver);
      await check(driver);
      const download = await element(
        driver,
        "[data-about=update] [role=status] button",
        20_000,
      );
      assert.match((await status(driver)).text, /1\.6\.0/);
      await download.click();
      await waitFor("the download page", () => holdsWholeLine(e.opened));
      assert.deepEqual(JSON.parse(readFileSync(e.opened, "utf8")), {
        command: "open_url",
        url: `https://${host}/vl/`,
      });

      // Nothing reachable: the check fails.
      site.versionFile = null;
      await check(driver);
      await waitFor(
        "the failure",
        async () => (await status(driver))?.html.includes("about-err"),
        20_000,
      );

      site.versionFile = { version: "1.6.0" };
      await reloadWithSettings(driver, { "vl.autoUpdate": 1 });
      await element(driver, ".app-menu-btn.has-update .menu-dot", 20_000);
      await driver.findElement(By.css(".app-menu-btn")).click();
      const entry = await element(driver, "[data-id=update]");
      assert.match(await entry.getText(), /1\.6\.0/);
    } finally {
      await app.stop();
    }
  });
});

/** A log of the program's test seams, with its first line written whole: the program makes the file first. */
function holdsWholeLine(path) {
  return existsSync(path) && readFileSync(path, "utf8").includes("\n");
}

/** What lies beside the program besides its own files of the test. */
function readdirLeftovers(target) {
  return readdirSync(join(target, "..")).filter(
    (n) => !["vellicor", "restarts.log", "opened.log"].includes(n),
  );
}
