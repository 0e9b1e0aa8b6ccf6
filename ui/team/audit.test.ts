// @vitest-environment node
// The activity log over a real replay: names as they were at the time, item rows and reasons; avatars.
import { afterEach, describe, expect, it } from "vitest";
import { avatarHue, activityRows, initials, reasonKey } from "./audit";
import { REASON_CODES } from "./types";
import { supportedLanguages, textTables } from "../platform/texts";
import { newIdentity, publicOf } from "./crypto";
import { replayTeamLog } from "./log";
import { appendTeamEntry } from "./write";
import { createArea, myKeyRing, writeItem } from "./ops";
import { writeTeamRecord } from "./records";
import { diskFolder } from "./testFolder";
import type { DiskFolder } from "./testFolder";

const folders: DiskFolder[] = [];
afterEach(() => folders.splice(0).forEach((f) => f.remove()));

describe("activity rows", () => {
  it("names areas and members as they were when each change was made", async () => {
    const folder = diskFolder();
    folders.push(folder);
    const admin = await newIdentity();
    const bea = await newIdentity();
    await writeTeamRecord(folder, admin, "Team", "t1", "Ada");
    await appendTeamEntry(folder, admin, "member-add", {
      identity: publicOf(bea),
      name: "Bea",
    });
    await createArea(folder, admin, admin.id, "Alt", "a1");
    await appendTeamEntry(folder, admin, "grant-set", {
      areaId: "a1",
      subject: { kind: "member", id: bea.id },
      right: "read",
    });
    let ring = await myKeyRing((await replayTeamLog(folder, admin.id))!, admin);
    const block = {
      v: 1,
      kind: "snippet",
      id: "block-0001",
      title: "Gruß",
      content: "Hallo",
      version: 1,
    };
    await writeItem(
      folder,
      admin,
      ring,
      "a1",
      "block-0001",
      JSON.stringify(block),
    );
    await appendTeamEntry(folder, admin, "area-update", {
      areaId: "a1",
      name: "Neu",
      noExport: true,
    });
    await appendTeamEntry(folder, admin, "member-update", {
      id: bea.id,
      name: "Beatrix",
    });
    await writeItem(
      folder,
      admin,
      ring,
      "a1",
      "block-0001",
      JSON.stringify({ ...block, content: "Hi" }),
    );
    await writeItem(folder, admin, ring, "a1", "block-0001", null);
    await appendTeamEntry(folder, admin, "grant-set", {
      areaId: "a1",
      subject: { kind: "member", id: bea.id },
      right: null,
    });
    await appendTeamEntry(folder, bea, "lease-set", { hours: 3 });
    const rp = (await replayTeamLog(folder, admin.id))!;
    ring = await myKeyRing(rp, admin);
    const rows = (await activityRows(rp, ring)).map((r) => ({
      ...r.what,
      ...(r.error ? { error: r.error } : {}),
    }));
    expect(rows).toEqual([
      { kind: "member-add", name: "Bea", admin: false },
      { kind: "area-create", name: "Alt" },
      { kind: "grant", who: "Bea", area: "Alt", right: "read" },
      { kind: "item", op: "create", type: "block", title: "Gruß", area: "Alt" },
      { kind: "area-rename", name: "Neu" },
      { kind: "area-lock", area: "Neu", locked: true },
      { kind: "member-rename", name: "Beatrix" },
      { kind: "item", op: "update", type: "block", title: "Gruß", area: "Neu" },
      { kind: "item", op: "delete", type: "block", title: "Gruß", area: "Neu" },
      { kind: "grant", who: "Beatrix", area: "Neu", right: null },
      { kind: "lease", hours: 3, error: "noRight" },
    ]);
    // Without the key the item rows name no title.
    const blind = await activityRows(rp, []);
    expect(blind.find((r) => r.what.kind === "item")?.what).not.toHaveProperty(
      "title",
    );
  });

  it("names every reason in every language, the German as the rule book words it", () => {
    const text = (lang: (typeof supportedLanguages)[number], code: string) =>
      (textTables[lang] as Record<string, string>)[reasonKey(code)];
    for (const lang of supportedLanguages)
      for (const code of REASON_CODES)
        expect(text(lang, code), `${lang} ${code}`).toBeTruthy();
    expect(text("de", "badSig")).toBe("Signatur ungültig");
    expect(text("de", "lastAdmin")).toBe("letzter Admin");
  });

  it("maps hues and initials", () => {
    // h = (h × 31 + code) mod 360 per character.
    expect([
      avatarHue(""),
      avatarHue("A"),
      avatarHue("AB"),
      avatarHue("zz"),
    ]).toEqual([0, 65, (65 * 31 + 66) % 360, (122 * 31 + 122) % 360]);
    expect([
      initials("ada lovelace byron"),
      initials("  "),
      initials("émile"),
    ]).toEqual(["AL", "?", "É"]);
  });
});
