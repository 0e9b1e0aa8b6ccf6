// Team workspaces between two application instances on one team folder: A (keychain) creates, B
// (password, no Secret Service) joins and waits, A approves, makes an area, grants B read and shares a
// block; B sees and takes it; A removes B and shares another block sealed with a key B never receives.
// Folder and confirmation dialogs are answered by the test build's dialog stub.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { webcrypto } from "node:crypto";
import {
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { editorReady, element, launch, waitFor } from "./harness.mjs";

const dataDir = (home) => join(home, "data", "it.korvanta.vellicor");
const PASSWORD = "a long team password";
const LONG = 30_000;

/** A private session bus, with or without a Secret Service, for as long as the tests run. */
function privateBus(withService) {
  const hold = [
    "sh",
    "-c",
    'echo "BUS=$DBUS_SESSION_BUS_ADDRESS"; cat >/dev/null',
  ];
  const proc = spawn(
    "scripts/with-secret-service.sh",
    withService ? hold : ["--no-service", ...hold],
    {
      stdio: ["pipe", "pipe", "inherit"],
    },
  );
  const address = new Promise((ok, fail) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /BUS=(\S+)/.exec(out);
      if (m) ok(m[1]);
    });
    proc.once("exit", (code) =>
      fail(new Error(`the private bus ended early (${code})`)),
    );
  });
  return { address, close: () => proc.stdin.end() };
}

function newHome(library = []) {
  const home = mkdtempSync(join(tmpdir(), "vl-e2e-team-"));
  mkdirSync(dataDir(home), { recursive: true });
  const tab = {
    id: "tab-00001",
    title: "Mine",
    content: "",
    vars: {},
    anchors: [],
  };
  writeFileSync(
    join(dataDir(home), "state.json"),
    JSON.stringify({
      state: {
        tabs: [tab],
        activeId: tab.id,
        library,
        libFolders: [],
        nodes: [],
      },
    }),
  );
  return home;
}

const answer = (home, answers) =>
  writeFileSync(join(home, "answers.json"), JSON.stringify(answers));

/** Sets a field's value the way React notices, then lets it see the change. */
async function setValue(driver, css, value) {
  await element(driver, css, LONG);
  await driver.executeScript(
    `const [css, value] = arguments;
     const el = document.querySelector(css);
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`,
    css,
    value,
  );
}

async function click(driver, css) {
  const el = await element(driver, css, LONG);
  await waitFor(`${css} enabled`, () => el.isEnabled(), LONG);
  await el.click();
}

const view = (driver) =>
  driver.executeScript(
    "return document.querySelector('[data-team-view]')?.getAttribute('data-team-view') ?? null",
  );
const waitView = (driver, want) =>
  waitFor(`the ${want} view`, async () => (await view(driver)) === want, LONG);

async function openTeam(driver) {
  await editorReady(driver);
  await click(driver, ".app-menu-btn");
  await click(driver, '[role=menuitem][data-id="team"]');
  await element(driver, "[data-team-dialog]", LONG);
}

async function tab(driver, name) {
  await click(driver, `[data-team-tabbtn="${name}"]`);
  await element(
    driver,
    `[data-team-tab="${name}"], [data-team-items="${name}"]`,
    LONG,
  );
}

const refresh = (driver) => click(driver, "[data-team-refresh]");
const storeFile = (home) =>
  JSON.parse(readFileSync(join(dataDir(home), "team.json"), "utf8")).state;

/** Every log entry in the folder, its payload parsed. */
function entries(root) {
  const out = [];
  for (const author of readdirSync(join(root, "log"))) {
    for (const f of readdirSync(join(root, "log", author)).sort()) {
      const env = JSON.parse(
        readFileSync(join(root, "log", author, f), "utf8"),
      );
      out.push({ author, ...JSON.parse(env.payload) });
    }
  }
  return out;
}

describe("team workspaces", { timeout: 240_000 }, () => {
  const homes = [];
  const buses = [privateBus(true), privateBus(false)];
  let root;
  before(() => {
    root = mkdtempSync(join(tmpdir(), "vl-e2e-teamdir-"));
  });
  after(() => {
    buses.forEach((b) => b.close());
    for (const h of [...homes, root])
      rmSync(h, {
        recursive: true,
        force: true,
        maxRetries: 10,
        retryDelay: 100,
      });
  });

  it("admits a colleague, shares a block, and closes new content after removal", async () => {
    const homeA = newHome([
      {
        id: "blk-local-1",
        kind: "snippet",
        title: "Greeting",
        content: "Hello team",
        version: 1,
      },
      {
        id: "blk-local-2",
        kind: "snippet",
        title: "Later plan",
        content: "Only for the rest",
        version: 1,
      },
    ]);
    const homeB = newHome();
    homes.push(homeA, homeB);
    const envOf = async (home, bus) => ({
      DBUS_SESSION_BUS_ADDRESS: await bus.address,
      VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json"),
    });
    const a = await launch({ home: homeA, env: await envOf(homeA, buses[0]) });
    const b = await launch({ home: homeB, env: await envOf(homeB, buses[1]) });
    try {
      // A creates the team; its key goes to the Secret Service.
      answer(homeA, [{ dialog: "open", answer: root }]);
      await openTeam(a.driver);
      await waitView(a.driver, "setup");
      await setValue(a.driver, '[data-team-field="teamName"]', "Docs");
      await setValue(a.driver, '[data-team-field="myName"]', "Ada");
      await click(a.driver, '[data-team-field="folder"]');
      await waitFor(
        "the folder",
        async () =>
          (await (
            await element(a.driver, '[data-team-field="folder"]')
          ).getText()) === root,
        LONG,
      );
      await click(a.driver, "[data-team-go]");
      await waitView(a.driver, "member");
      const cfgA = storeFile(homeA);
      assert.deepEqual(cfgA.protect, { kind: "keychain" });
      assert.deepEqual(Object.keys(cfgA.identity), ["id", "sign", "box"]);

      // B has no Secret Service: a password of at least 12 characters, typed twice.
      answer(homeB, [{ dialog: "open", answer: root }]);
      await openTeam(b.driver);
      await click(b.driver, '[data-team-mode="join"]');
      await setValue(b.driver, '[data-team-field="myName"]', "Bea");
      await click(b.driver, '[data-team-field="folder"]');
      await setValue(
        b.driver,
        ".team-password label:nth-of-type(1) input",
        "short",
      );
      await setValue(
        b.driver,
        ".team-password label:nth-of-type(2) input",
        "short",
      );
      assert.equal(
        await (await element(b.driver, "[data-team-go]")).isEnabled(),
        false,
      );
      await setValue(
        b.driver,
        ".team-password label:nth-of-type(1) input",
        PASSWORD,
      );
      await setValue(
        b.driver,
        ".team-password label:nth-of-type(2) input",
        PASSWORD,
      );
      await click(b.driver, "[data-team-go]");
      await waitView(b.driver, "waiting");
      const cfgB = storeFile(homeB);
      assert.equal(cfgB.protect.kind, "password");
      assert.doesNotMatch(JSON.stringify(cfgB), new RegExp(PASSWORD));
      const fp = await (await element(b.driver, ".team-fp")).getText();
      assert.match(fp, /^.{4}·.{4}·.{4}·.{4}$/);

      // A checks the fingerprint and approves, makes an area, grants read and shares a block.
      await refresh(a.driver);
      const request = await element(
        a.driver,
        `[data-team-approve="${cfgB.identity.id}"]`,
        LONG,
      );
      const row = await request.findElement(By.xpath(".."));
      assert.match(await row.getText(), new RegExp(fp));
      await request.click();
      await element(a.driver, `[data-team-member="${cfgB.identity.id}"]`, LONG);
      await tab(a.driver, "areas");
      await setValue(a.driver, '[data-team-field="areaName"]', "Shared");
      await click(a.driver, '[data-team-tab="areas"] form button');
      const grantRow = await element(
        a.driver,
        `[data-team-grant$="|${cfgB.identity.id}"]`,
        LONG,
      );
      const areaId = (await grantRow.getAttribute("data-team-grant")).split(
        "|",
      )[0];
      await setValue(
        a.driver,
        `[data-team-grant="${areaId}|${cfgB.identity.id}"] select`,
        "read",
      );
      await waitFor(
        "the grant",
        () =>
          entries(root).some(
            (e) => e.kind === "grant-set" && e.data.right === "read",
          ),
        LONG,
      );
      await tab(a.driver, "blocks");
      await setValue(a.driver, ".team-put select", "blk-local-1");
      await click(a.driver, ".team-put button");
      await element(a.driver, '[data-team-item="blk-local-1"]', LONG);

      // B refreshes, is a member, sees the block and takes it into the library.
      await click(b.driver, ".team-center button:last-child");
      await waitView(b.driver, "member");
      await tab(b.driver, "blocks");
      const item = await element(
        b.driver,
        '[data-team-item="blk-local-1"]',
        LONG,
      );
      assert.match(await item.getText(), /Greeting/);
      await click(b.driver, '[data-team-item="blk-local-1"] [data-team-take]');
      await waitFor(
        "the local copy",
        async () =>
          /In der Bibliothek, gleich|In library, identical/.test(
            await item.getText(),
          ),
        LONG,
      );

      // A removes B, then shares another block.
      answer(homeA, [{ dialog: "message", answer: "Yes" }]);
      await tab(a.driver, "members");
      await click(a.driver, `[data-team-remove="${cfgB.identity.id}"]`);
      await waitFor(
        "the removal",
        async () =>
          (
            await a.driver.findElements(
              By.css(`[data-team-member="${cfgB.identity.id}"]`),
            )
          ).length === 0,
        LONG,
      );
      await tab(a.driver, "blocks");
      await setValue(a.driver, ".team-put select", "blk-local-2");
      await click(a.driver, ".team-put button");
      await element(a.driver, '[data-team-item="blk-local-2"]', LONG);

      await refresh(b.driver).catch(() => {});
      await waitView(b.driver, "removed");
      // The new block is sealed with a generation that was never wrapped for B.
      const all = entries(root);
      const latest = all
        .filter((e) => e.kind === "content" && e.data.itemId === "blk-local-2")
        .at(-1);
      assert.equal(latest.data.sealed.gen, 2);
      const wrappedGen2 = all
        .filter((e) => e.kind === "keys" && e.data.gen === 2)
        .flatMap((e) => e.data.wrapped);
      assert.ok(wrappedGen2.length > 0);
      assert.ok(wrappedGen2.every((w) => w.to !== cfgB.identity.id));
      assert.ok(
        all.some(
          (e) =>
            e.kind === "keys" &&
            e.data.gen === 1 &&
            e.data.wrapped.some((w) => w.to === cfgB.identity.id),
        ),
      );
      // The folder holds sealed content only.
      assert.doesNotMatch(JSON.stringify(all), /Hello team|Only for the rest/);
    } finally {
      await a.stop();
      await b.stop();
    }
  });

  it("moves the keys of a legacy configuration into the Secret Service", async () => {
    const home = newHome();
    homes.push(home);
    const identity = await legacyIdentity();
    writeFileSync(
      join(dataDir(home), "team.json"),
      JSON.stringify({
        state: { root, identity, myName: "Old", creator: identity.id },
      }),
    );
    const app = await launch({
      home,
      env: { DBUS_SESSION_BUS_ADDRESS: await buses[0].address },
    });
    try {
      await editorReady(app.driver);
      await waitFor(
        "the rewritten configuration",
        () => storeFile(home).protect?.kind === "keychain",
        LONG,
      );
      const saved = storeFile(home);
      assert.deepEqual(Object.keys(saved.identity), ["id", "sign", "box"]);
      assert.doesNotMatch(JSON.stringify(saved), /"d"|signPriv|boxPriv/);
    } finally {
      await app.stop();
    }
  });
});

/** An identity of the earlier format, private keys included, made as the page makes one. */
async function legacyIdentity() {
  const s = webcrypto.subtle;
  const b64u = (buf) => Buffer.from(buf).toString("base64url");
  const sign = await s.generateKey(
    { name: "ECDSA", namedCurve: "P-256" },
    true,
    ["sign", "verify"],
  );
  const box = await s.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, [
    "deriveBits",
  ]);
  const signPub = b64u(await s.exportKey("raw", sign.publicKey));
  const boxPub = b64u(await s.exportKey("raw", box.publicKey));
  const id = b64u(
    await s.digest(
      "SHA-256",
      new TextEncoder().encode(`vl-team-member-v1|${signPub}|${boxPub}`),
    ),
  ).slice(0, 22);
  return {
    id,
    sign: signPub,
    box: boxPub,
    signPriv: await s.exportKey("jwk", sign.privateKey),
    boxPriv: await s.exportKey("jwk", box.privateKey),
  };
}
