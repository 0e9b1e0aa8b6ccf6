// Team workspaces between two application instances on one team folder: A (keychain) creates, B
// (password, no Secret Service) joins and waits, A approves, makes an area, grants B read and shares a
// block; B sees and takes it; A removes B and shares another block sealed with a key B never receives.
// B then deletes what the removal wrote: A keeps B out, warns, and writes on past the lost entries. A
// junk file where a member's next entry belongs is reported and passed over.
// Folder and confirmation dialogs are answered by the test build's dialog stub.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, webcrypto } from "node:crypto";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { dataDir, editorReady, element, launch, tempHomes, waitFor } from "./harness.mjs";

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

// The homes and team folders of the run.
const homes = tempHomes("vl-e2e-team-");

function newHome(library = []) {
  const tab = {
    id: "tab-00001",
    title: "Mine",
    content: "",
    vars: {},
    anchors: [],
  };
  return homes.make({
    "state.json": {
      tabs: [tab],
      activeId: tab.id,
      library,
      libFolders: [],
      nodes: [],
    },
  });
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

const entryFile = (root, author, seq) =>
  join(root, "log", author, `${String(seq).padStart(8, "0")}.json`);
const digest = (text) =>
  createHash("sha256").update(text, "utf8").digest("base64url");
const payloadOf = (file) =>
  JSON.parse(JSON.parse(readFileSync(file, "utf8")).payload);

/** Every log entry in the folder that parses, its payload parsed. */
function entries(root) {
  const out = [];
  for (const author of readdirSync(join(root, "log"))) {
    for (const f of readdirSync(join(root, "log", author)).sort()) {
      try {
        out.push({ author, ...payloadOf(join(root, "log", author, f)) });
      } catch {
        // a junk file planted by a test
      }
    }
  }
  return out;
}

/** Picks the folder through the dialog stub and waits until the setup view shows it. */
async function chooseFolder(driver, root) {
  await click(driver, '[data-team-field="folder"]');
  await waitFor(
    "the folder",
    async () =>
      (await (
        await element(driver, '[data-team-field="folder"]')
      ).getText()) === root,
    LONG,
  );
}

/** Creates a team in the folder through the setup view, with the key in the Secret Service. */
async function createTeam(driver, home, root, teamName, myName) {
  answer(home, [{ dialog: "open", answer: root }]);
  await openTeam(driver);
  await waitView(driver, "setup");
  await setValue(driver, '[data-team-field="teamName"]', teamName);
  await setValue(driver, '[data-team-field="myName"]', myName);
  await chooseFolder(driver, root);
  await click(driver, "[data-team-go]");
  await waitView(driver, "member");
}

/** Adds an area; answers its id, read from the rights row of the given member. */
async function addArea(driver, name, memberId) {
  await tab(driver, "areas");
  await setValue(driver, '[data-team-field="areaName"]', name);
  await click(driver, '[data-team-tab="areas"] form button');
  const row = await element(driver, `[data-team-grant$="|${memberId}"]`, LONG);
  return (await row.getAttribute("data-team-grant")).split("|")[0];
}

/** Puts a library block into the shown area. */
async function putBlock(driver, id) {
  await tab(driver, "blocks");
  await setValue(driver, ".team-put select", id);
  await click(driver, ".team-put button");
}

const warning = (driver, kind) =>
  driver.findElements(By.css(`[data-team-warning="${kind}"]`));

describe("team workspaces", { timeout: 240_000 }, () => {
  const buses = [privateBus(true), privateBus(false)];
  let root;
  before(() => {
    root = homes.make();
  });
  after(() => {
    buses.forEach((b) => b.close());
    homes.remove();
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
      {
        id: "blk-local-3",
        kind: "snippet",
        title: "After the loss",
        content: "Still for the rest",
        version: 1,
      },
    ]);
    const homeB = newHome();
    const envOf = async (home, bus) => ({
      DBUS_SESSION_BUS_ADDRESS: await bus.address,
      VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json"),
    });
    const a = await launch({ home: homeA, env: await envOf(homeA, buses[0]) });
    const b = await launch({ home: homeB, env: await envOf(homeB, buses[1]) });
    try {
      // A creates the team; its key goes to the Secret Service.
      await createTeam(a.driver, homeA, root, "Docs", "Ada");
      const cfgA = storeFile(homeA);
      assert.deepEqual(cfgA.protect, { kind: "keychain" });
      assert.deepEqual(Object.keys(cfgA.identity), ["id", "sign", "box"]);

      // B has no Secret Service: a password of at least 12 characters, typed twice.
      answer(homeB, [{ dialog: "open", answer: root }]);
      await openTeam(b.driver);
      await click(b.driver, '[data-team-mode="join"]');
      await setValue(b.driver, '[data-team-field="myName"]', "Bea");
      await chooseFolder(b.driver, root);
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
      const areaId = await addArea(a.driver, "Shared", cfgB.identity.id);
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
      await putBlock(a.driver, "blk-local-1");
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
      const removal = entries(root).find((e) => e.kind === "member-remove").seq;
      await putBlock(a.driver, "blk-local-2");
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

      // B, who can still write the folder, deletes the removal, the new key and the new block.
      const aId = cfgA.identity.id;
      const last = all.filter((e) => e.author === aId).at(-1).seq;
      assert.equal(last, removal + 2);
      const lost = new Map();
      for (let seq = removal; seq <= last; seq++) {
        lost.set(seq, readFileSync(entryFile(root, aId, seq), "utf8"));
        rmSync(entryFile(root, aId, seq));
      }
      // A's refresh refuses the shorter log: B stays out, and the view says why.
      await refresh(a.driver);
      await waitFor(
        "the warning",
        async () => (await warning(a.driver, "rolledBack")).length === 1,
        LONG,
      );
      await tab(a.driver, "members");
      assert.equal(
        (
          await a.driver.findElements(
            By.css(`[data-team-member="${cfgB.identity.id}"]`),
          )
        ).length,
        0,
      );
      // A's next block goes after the accepted entries, chained to the last, under generation 2.
      await putBlock(a.driver, "blk-local-3");
      const next = entryFile(root, aId, last + 1);
      await waitFor("the next entry", () => existsSync(next), LONG);
      const written = payloadOf(next);
      assert.equal(written.seq, last + 1);
      assert.equal(written.prev, digest(lost.get(last)));
      assert.equal(written.data.itemId, "blk-local-3");
      assert.equal(written.data.sealed.gen, 2);
      for (const seq of lost.keys())
        assert.equal(existsSync(entryFile(root, aId, seq)), false);
      // The lost files come back: the folder holds again and the new block follows them.
      for (const [seq, text] of lost)
        writeFileSync(entryFile(root, aId, seq), text);
      await refresh(a.driver);
      await waitFor(
        "the warning gone",
        async () => (await warning(a.driver, "rolledBack")).length === 0,
        LONG,
      );
      await tab(a.driver, "blocks");
      await element(a.driver, '[data-team-item="blk-local-3"]', LONG);
    } finally {
      await a.stop();
      await b.stop();
    }
  });

  it("reports a junk file where a member's next entry belongs and writes past it", async () => {
    const home = newHome([
      {
        id: "blk-local-1",
        kind: "snippet",
        title: "Greeting",
        content: "Hello team",
        version: 1,
      },
    ]);
    const own = homes.make();
    const app = await launch({
      home,
      env: {
        DBUS_SESSION_BUS_ADDRESS: await buses[0].address,
        VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json"),
      },
    });
    try {
      await createTeam(app.driver, home, own, "Solo", "Ada");
      const id = storeFile(home).identity.id;
      await addArea(app.driver, "Shared", id);
      await waitFor(
        "the area's key",
        () => entries(own).some((e) => e.kind === "keys"),
        LONG,
      );
      const last = entries(own).at(-1).seq;
      writeFileSync(entryFile(own, id, last + 1), "{}");
      await putBlock(app.driver, "blk-local-1");
      await element(app.driver, '[data-team-item="blk-local-1"]', LONG);
      const [shown] = await warning(app.driver, "broken");
      assert.match(await shown.getText(), new RegExp(`\\b${last + 1}\\b`));
      const written = payloadOf(entryFile(own, id, last + 2));
      assert.equal(written.kind, "content");
      assert.equal(
        written.prev,
        digest(readFileSync(entryFile(own, id, last), "utf8")),
      );
      assert.equal(readFileSync(entryFile(own, id, last + 1), "utf8"), "{}");
    } finally {
      await app.stop();
    }
  });

  it("moves the keys of a legacy configuration into the Secret Service", async () => {
    const home = newHome();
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
