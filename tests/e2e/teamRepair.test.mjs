// Team folders that someone with write access tampered with, in the real window. A (admin), B (read)
// and C (edit) share a team; C is closed when A removes B (the removal, a generation-2 key, a block).
// B then loses those three entries for the others in one of several ways: for each, A puts them back
// at once (also when it starts afresh), C learns of the removal and seals with generation 2, B's own
// program stays out, and a later join request reaches A. Then: an unsigned entry at the admin's next
// number, and names in log/ that are no log folders.
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import {
  cpSync,
  linkSync,
  mkdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { dataDir, element, launch, tempHomes, waitFor } from "./harness.mjs";
import {
  LONG,
  addArea,
  answer,
  click,
  createTeam,
  digest,
  entries,
  entryFile,
  joinTeam,
  memberRows,
  newHome,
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

const homes = tempHomes("vl-e2e-teamfix-");
const block = (id, title) => ({
  id,
  kind: "snippet",
  title,
  content: `${title} text`,
  version: 1,
});

/** An entry that names the author but is signed with another key. */
async function forged(author, seq, prev) {
  const s = webcrypto.subtle;
  const key = await s.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, [
    "sign",
    "verify",
  ]);
  const payload = JSON.stringify({
    seq,
    prev,
    deps: {},
    kind: "lease-set",
    data: { hours: 99 },
    at: 1,
  });
  const sig = await s.sign(
    { name: "ECDSA", hash: "SHA-256" },
    key.privateKey,
    new TextEncoder().encode(`${author}|${payload}`),
  );
  return JSON.stringify({
    author,
    payload,
    sig: Buffer.from(sig).toString("base64url"),
  });
}

describe("team folders tampered with", { timeout: 900_000 }, () => {
  const bus = privateBus(true);
  const envOf = async (home, extra = {}) => ({
    DBUS_SESSION_BUS_ADDRESS: await bus.address,
    VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json"),
    ...extra,
  });
  const start = async (home, extra) =>
    launch({ home, env: await envOf(home, extra) });
  after(() => {
    bus.close();
    homes.remove();
  });

  describe("a removal the folder loses", () => {
    const root = homes.make();
    const [homeA, homeB, homeC] = [
      newHome(homes, [block("blk-first-1", "First"), block("blk-second-2", "Second")]),
      newHome(homes),
      newHome(homes, [block("blk-from-c-3", "From C")]),
    ];
    const saved = new Map();
    let ids;
    let removal;

    before(async () => {
      const a = await start(homeA);
      const b = await start(homeB);
      const c = await start(homeC);
      try {
        await createTeam(a.driver, homeA, root, "Docs", "Ada");
        await joinTeam(b.driver, homeB, root, "Bea");
        await joinTeam(c.driver, homeC, root, "Cy");
        ids = {
          a: storeFile(homeA).identity.id,
          b: storeFile(homeB).identity.id,
          c: storeFile(homeC).identity.id,
        };
        await refresh(a.driver);
        for (const id of [ids.b, ids.c]) {
          await click(a.driver, `[data-team-approve="${id}"]`);
          await element(a.driver, `[data-team-member="${id}"]`, LONG);
        }
        const areaId = await addArea(a.driver, "Shared", ids.b);
        for (const [id, right] of [
          [ids.b, "read"],
          [ids.c, "edit"],
        ]) {
          await setValue(
            a.driver,
            `[data-team-grant="${areaId}|${id}"] select`,
            right,
          );
          // Shown once the action and its refresh are done: the next one is not ignored as busy.
          await waitFor(
            `the ${right} grant`,
            () =>
              a.driver.executeScript(
                "return document.querySelector(arguments[0])?.value",
                `[data-team-grant="${areaId}|${id}"] select`,
              ).then((v) => v === right),
            LONG,
          );
        }
        await putBlock(a.driver, "blk-first-1");
        await element(a.driver, '[data-team-item="blk-first-1"]', LONG);
        for (const x of [b, c]) {
          await click(x.driver, ".team-center button:last-child");
          await waitView(x.driver, "member");
        }
        // C is closed from here on; A removes B and shares another block.
        await c.stop();
        answer(homeA, [{ dialog: "message", answer: "Yes" }]);
        await tab(a.driver, "members");
        await click(a.driver, `[data-team-remove="${ids.b}"]`);
        await waitFor(
          "the removal",
          async () => (await memberRows(a.driver, ids.b)) === 0,
          LONG,
        );
        await putBlock(a.driver, "blk-second-2");
        await element(a.driver, '[data-team-item="blk-second-2"]', LONG);
        await refresh(b.driver);
        await waitView(b.driver, "removed");
      } finally {
        await a.stop();
        await b.stop();
        await c.stop();
      }
      removal = entries(root).find((e) => e.kind === "member-remove").seq;
      const last = Math.max(
        ...entries(root)
          .filter((e) => e.author === ids.a)
          .map((e) => e.seq),
      );
      assert.equal(last, removal + 2);
      for (const dir of [root, ...[homeA, homeB, homeC].map(dataDir)]) {
        const copy = homes.make();
        cpSync(dir, copy, { recursive: true });
        saved.set(dir, copy);
      }
    });

    // Each way loses entries removal..removal+2 for the others; `again` says whether A has to write
    // them anew (a name taken by something else) or finds them in place (put back, or still readable).
    // The forged entry is signed with a key of the test's own: to A's check it is B's key alike.
    const file = (n) => entryFile(root, ids.a, n);
    const variants = [
      {
        what: "deleted",
        again: false,
        lose: () => [0, 1, 2].forEach((i) => rmSync(file(removal + i))),
      },
      {
        what: "the removal overwritten with {}",
        again: true,
        lose: () => writeFileSync(file(removal), "{}"),
      },
      {
        what: "the removal and the key swapped",
        again: true,
        lose: () => {
          const [x, y] = [file(removal), file(removal + 1)].map((f) =>
            readFileSync(f, "utf8"),
          );
          writeFileSync(file(removal), y);
          writeFileSync(file(removal + 1), x);
        },
      },
      {
        what: "a copy of the entry before in its place",
        again: true,
        lose: () =>
          writeFileSync(file(removal), readFileSync(file(removal - 1))),
      },
      {
        what: "a folder in its place",
        again: true,
        lose: () => {
          rmSync(file(removal));
          mkdirSync(file(removal));
        },
      },
      {
        what: "an entry naming A signed with another key",
        again: true,
        lose: async () =>
          writeFileSync(
            file(removal),
            await forged(
              ids.a,
              removal,
              digest(readFileSync(file(removal - 1), "utf8")),
            ),
          ),
      },
      {
        what: "a second hard link to the removal",
        again: false,
        lose: () => {
          mkdirSync(join(root, "join"), { recursive: true });
          linkSync(file(removal), join(root, "join", "zz-planted"));
        },
      },
    ];

    for (const { what, again, lose } of variants) {
      it(`puts back a removal ${what}, for every device`, async () => {
        for (const [dir, copy] of saved) {
          rmSync(dir, { recursive: true, force: true });
          cpSync(copy, dir, { recursive: true });
        }
        await lose();
        const homeD = newHome(homes);
        // A starts after the loss: it puts the entries back and keeps B out.
        let a = await start(homeA);
        try {
          await openTeam(a.driver);
          await waitView(a.driver, "member");
          assert.equal(await memberRows(a.driver, ids.b), 0);
          assert.equal((await warning(a.driver, "rolledBack")).length, 0);
          const log = entries(root).filter((e) => e.author === ids.a);
          assert.ok(
            log.some(
              (e) =>
                e.kind === "member-remove" &&
                e.data.id === ids.b &&
                e.seq === removal,
            ),
          );
          // Nothing is signed anew: a lost entry goes back as it was, where its place holds
          // something else as a copy beside it.
          assert.equal(log.filter((e) => e.redo).length, 0);
          assert.equal(log.some((e) => e.copy), again);

          // C never saw the removal: it learns it now, and its block is closed to B.
          const c = await start(homeC);
          try {
            await openTeam(c.driver);
            await waitView(c.driver, "member");
            assert.equal(await memberRows(c.driver, ids.b), 0);
            // The copies stand in for what the junk took the place of: nothing is left to report.
            assert.equal((await warning(c.driver, "broken")).length, 0);
            await putBlock(c.driver, "blk-from-c-3");
            await waitFor(
              "C's block",
              () =>
                entries(root).some(
                  (e) => e.author === ids.c && e.data?.itemId === "blk-from-c-3",
                ),
              LONG,
            );
            const sealed = entries(root).find(
              (e) => e.author === ids.c && e.data?.itemId === "blk-from-c-3",
            ).data.sealed;
            assert.equal(sealed.gen, 2);
          } finally {
            await c.stop();
          }

          // B's own program stays out.
          const b = await start(homeB);
          try {
            await openTeam(b.driver);
            await waitView(b.driver, "removed");
          } finally {
            await b.stop();
          }

          // D's later join request reaches A, also after A's restart.
          const d = await start(homeD);
          try {
            await joinTeam(d.driver, homeD, root, "Dan");
          } finally {
            await d.stop();
          }
          const dId = storeFile(homeD).identity.id;
          await refresh(a.driver);
          await element(a.driver, `[data-team-approve="${dId}"]`, LONG);
          await a.stop();
          a = await start(homeA);
          await openTeam(a.driver);
          await waitView(a.driver, "member");
          await element(a.driver, `[data-team-approve="${dId}"]`, LONG);
          assert.equal(await memberRows(a.driver, ids.b), 0);
        } finally {
          await a.stop();
        }
      });
    }
  });

  it("never chains onto an unsigned entry at the admin's next number", async () => {
    const home = newHome(homes, [block("blk-greeting-1", "Greeting")]);
    const own = homes.make();
    const app = await start(home);
    try {
      const { id, last } = await soloTeam(app.driver, home, own);
      const lastText = readFileSync(entryFile(own, id, last), "utf8");
      writeFileSync(
        entryFile(own, id, last + 1),
        await forged(id, last + 1, digest(lastText)),
      );
      await refresh(app.driver);
      await waitFor(
        "the warning",
        async () => (await warning(app.driver, "broken")).length === 1,
        LONG,
      );
      await putBlock(app.driver, "blk-greeting-1");
      await element(app.driver, '[data-team-item="blk-greeting-1"]', LONG);
      const written = payloadOf(entryFile(own, id, last + 2));
      assert.equal(written.prev, digest(lastText));
      // The planted file turned into junk later changes nothing this device accepted.
      writeFileSync(entryFile(own, id, last + 1), "{}");
      await refresh(app.driver);
      await tab(app.driver, "blocks");
      await element(app.driver, '[data-team-item="blk-greeting-1"]', LONG);
      assert.equal((await warning(app.driver, "rolledBack")).length, 0);
      assert.equal(storeFile(home).accepted.heads[id].seq, last + 2);
    } finally {
      await app.stop();
    }
  });

  it("passes over a plain file and a link in log/, with a warning in the interface's language", async () => {
    const home = newHome(homes, [block("blk-greeting-1", "Greeting")]);
    const own = homes.make();
    const outside = homes.make();
    const app = await start(home, { LANG: "en_US.UTF-8", LANGUAGE: "en" });
    try {
      await soloTeam(app.driver, home, own);
      writeFileSync(join(own, "log", "notes"), "hello");
      symlinkSync(outside, join(own, "log", "L".repeat(22)));
      await refresh(app.driver);
      await waitFor(
        "two warnings",
        async () => (await warning(app.driver, "notLog")).length === 2,
        LONG,
      );
      const texts = await Promise.all(
        (await warning(app.driver, "notLog")).map((w) => w.getText()),
      );
      assert.deepEqual(texts, [
        `“${"L".repeat(22)}” in the log/ folder is not a log folder; it is passed over.`,
        "“notes” in the log/ folder is not a log folder; it is passed over.",
      ]);
      await putBlock(app.driver, "blk-greeting-1");
      await element(app.driver, '[data-team-item="blk-greeting-1"]', LONG);
    } finally {
      await app.stop();
    }
  });
});
