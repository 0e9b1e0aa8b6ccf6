// A member with write access to the team folder who turns against the team, in the real window. A
// (admin) and B share a team with M, a member whose keys the test holds and who writes to the folder by
// hand; D joins later. M's entry that names A's far future does not stop A's removal of M, nor D's
// admission; M cutting its own log does not undo the removal; a forged text in A's kept texts is never
// signed by A; A's device, without its kept texts and with its last entry or the team record gone,
// goes on in the member view, and so does B's.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { dataDir, element, launch, tempHomes, waitFor } from "./harness.mjs";
import {
  LONG,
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
  outsider,
  privateBus,
  refresh,
  storeFile,
  tab,
  waitView,
} from "./teamHelpers.mjs";

const homes = tempHomes("vl-e2e-teamhostile-");

describe("a hostile member", { timeout: 900_000 }, () => {
  const bus = privateBus(true);
  const start = async (home) =>
    launch({
      home,
      env: {
        DBUS_SESSION_BUS_ADDRESS: await bus.address,
        VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json"),
      },
    });
  after(() => {
    bus.close();
    homes.remove();
  });
  const root = homes.make();
  const [homeA, homeB, homeD] = [newHome(homes), newHome(homes), newHome(homes)];
  let ids;
  let m;
  const aLog = () => entries(root).filter((e) => e.author === ids.a && !e.copy);
  /** A's program started afresh shows the member view without M. */
  const stillOut = async (home) => {
    const x = await start(home);
    try {
      await openTeam(x.driver);
      await waitView(x.driver, "member");
      assert.equal(await memberRows(x.driver, m.identity.id), 0);
    } finally {
      await x.stop();
    }
  };

  before(async () => {
    m = await outsider("Mallet");
    const a = await start(homeA);
    const b = await start(homeB);
    try {
      await createTeam(a.driver, homeA, root, "Docs", "Ada");
      await joinTeam(b.driver, homeB, root, "Bea");
      await m.ask(root);
      ids = { a: storeFile(homeA).identity.id, b: storeFile(homeB).identity.id };
      await refresh(a.driver);
      for (const id of [ids.b, m.identity.id]) {
        await click(a.driver, `[data-team-approve="${id}"]`);
        await element(a.driver, `[data-team-member="${id}"]`, LONG);
      }
      await click(b.driver, ".team-center button:last-child");
      await waitView(b.driver, "member");
    } finally {
      await a.stop();
      await b.stop();
    }
  });

  it("does not stop the admin with an entry naming the admin's far future, with three devices", async () => {
    // M's first entry claims to have seen A's entry 99,999,999.
    mkdirSync(join(root, "log", m.identity.id), { recursive: true });
    writeFileSync(
      entryFile(root, m.identity.id, 1),
      await m.envelope({ seq: 1, prev: null, deps: { [ids.a]: 99_999_999 }, kind: "lease-set", data: { hours: 1 }, at: 1 }),
    );
    const a = await start(homeA);
    const d = await start(homeD);
    try {
      await openTeam(a.driver);
      await waitView(a.driver, "member");
      answer(homeA, [{ dialog: "message", answer: "Yes" }]);
      await tab(a.driver, "members");
      await click(a.driver, `[data-team-remove="${m.identity.id}"]`);
      await waitFor("the removal", async () => (await memberRows(a.driver, m.identity.id)) === 0);
      // A later joiner is admitted and becomes a member.
      await joinTeam(d.driver, homeD, root, "Dan");
      const dId = storeFile(homeD).identity.id;
      await refresh(a.driver);
      await click(a.driver, `[data-team-approve="${dId}"]`);
      await element(a.driver, `[data-team-member="${dId}"]`, LONG);
      await click(d.driver, ".team-center button:last-child");
      await waitView(d.driver, "member");
      assert.equal(await memberRows(d.driver, m.identity.id), 0);
    } finally {
      await a.stop();
      await d.stop();
    }
    await stillOut(homeB);
  });

  it("does not undo its removal by cutting its own log", async () => {
    rmSync(entryFile(root, m.identity.id, 1));
    await stillOut(homeB);
    await stillOut(homeA);
    await stillOut(homeD);
  });

  it("never gets a forged text in the admin's kept texts signed by the admin", async () => {
    const mallory = await outsider("Mallory");
    const keptFile = join(dataDir(homeA), "team-own.json");
    const kept = JSON.parse(readFileSync(keptFile, "utf8"));
    const last = Math.max(...aLog().map((e) => e.seq));
    // A text naming A that adds Mallory as admin, its signature M's.
    const forged = JSON.parse(
      await m.envelope({ seq: last, prev: null, deps: {}, kind: "member-add", data: { identity: mallory.identity, name: "Mallory", admin: true }, at: 1 }),
    );
    kept.state.entries.push(JSON.stringify({ ...forged, author: ids.a }));
    writeFileSync(keptFile, JSON.stringify(kept));
    rmSync(entryFile(root, ids.a, last));
    await stillOut(homeA);
    assert.ok(!entries(root).some((e) => e.kind === "member-add" && e.data?.identity?.id === mallory.identity.id));
    assert.ok(aLog().some((e) => e.seq === last));
  });

  it("goes on without the admin's kept texts, its last entry or the team record", async () => {
    rmSync(join(dataDir(homeA), "team-own.json"));
    const last = Math.max(...aLog().map((e) => e.seq));
    const text = readFileSync(entryFile(root, ids.a, last), "utf8");
    rmSync(entryFile(root, ids.a, last));
    await stillOut(homeA);
    // B, which had accepted that entry, puts it back.
    await stillOut(homeB);
    assert.equal(readFileSync(entryFile(root, ids.a, last), "utf8"), text);
    const record = readFileSync(join(root, "team.json"), "utf8");
    writeFileSync(join(root, "team.json"), "{}");
    await stillOut(homeA);
    await stillOut(homeB);
    assert.equal(digest(readFileSync(join(root, "kept", "record", "0.json"), "utf8")), digest(record));
  });
});
