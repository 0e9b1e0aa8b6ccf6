// Team workspaces between two application instances on one team folder: A (keychain) creates, B
// (password, no Secret Service) joins and waits, A approves, makes an area, grants B read and shares a
// block; B sees and takes it; A removes B and shares another block sealed with a key B never receives.
// B then deletes what the removal wrote: A puts it back, keeps B out and writes on after it. A junk
// file where a member's next entry belongs is reported and passed over.
// Folder and confirmation dialogs are answered by the test build's dialog stub.
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { dataDir, editorReady, element, launch, tempHomes, waitFor } from "./harness.mjs";
import {
  LONG,
  PASSWORD,
  addArea,
  answer,
  click,
  createTeam,
  chooseFolder,
  digest,
  entries,
  entryFile,
  newHome as newTeamHome,
  openTeam,
  payloadOf,
  privateBus,
  putBlock,
  refresh,
  setValue,
  soloTeam,
  storeFile,
  tab,
  waitView,
  warning,
} from "./teamHelpers.mjs";

// The homes and team folders of the run.
const homes = tempHomes("vl-e2e-team-");
const newHome = (library) => newTeamHome(homes, library);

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
      // A's refresh puts the lost files back from the texts it keeps: B stays out, with nothing to warn of.
      await refresh(a.driver);
      await waitFor(
        "the lost files back",
        () =>
          [...lost].every(
            ([seq, text]) =>
              existsSync(entryFile(root, aId, seq)) &&
              readFileSync(entryFile(root, aId, seq), "utf8") === text,
          ),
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
      assert.equal((await warning(a.driver, "rolledBack")).length, 0);
      // A's next block goes after the put-back entries, chained to the last, under generation 2.
      await putBlock(a.driver, "blk-local-3");
      const next = entryFile(root, aId, last + 1);
      await waitFor("the next entry", () => existsSync(next), LONG);
      const written = payloadOf(next);
      assert.equal(written.seq, last + 1);
      assert.equal(written.prev, digest(lost.get(last)));
      assert.equal(written.data.itemId, "blk-local-3");
      assert.equal(written.data.sealed.gen, 2);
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
      const { id, last } = await soloTeam(app.driver, home, own);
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
