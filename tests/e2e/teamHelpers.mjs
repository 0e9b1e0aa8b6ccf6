// What the team tests share: private session buses, homes, the team dialog's views and fields, and the
// team folder's entries as files.
import { spawn } from "node:child_process";
import { createHash, webcrypto } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { dataDir, editorReady, element, waitFor } from "./harness.mjs";

export const PASSWORD = "a long team password";
export const LONG = 30_000;

/** A private session bus, with or without a Secret Service, for as long as the tests run. */
export function privateBus(withService) {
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

/** A home whose state holds one empty tab and the given library. */
export function newHome(homes, library = []) {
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

export const answer = (home, answers) =>
  writeFileSync(join(home, "answers.json"), JSON.stringify(answers));

/** Sets a field's value the way React notices, then lets it see the change. */
export async function setValue(driver, css, value) {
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

/** Clicks the element once it is enabled; found again at each look, since a render may replace it. */
export async function click(driver, css) {
  await waitFor(
    `${css} enabled`,
    async () => {
      const el = (await driver.findElements(By.css(css)))[0];
      if (!el || !(await el.isEnabled())) return false;
      await el.click();
      return true;
    },
    LONG,
  );
}

export const view = (driver) =>
  driver.executeScript(
    "return document.querySelector('[data-team-view]')?.getAttribute('data-team-view') ?? null",
  );
export const waitView = (driver, want) =>
  waitFor(`the ${want} view`, async () => (await view(driver)) === want, LONG);

export async function openTeam(driver) {
  await editorReady(driver);
  await click(driver, ".app-menu-btn");
  await click(driver, '[role=menuitem][data-id="team"]');
  await element(driver, "[data-team-dialog]", LONG);
}

export async function tab(driver, name) {
  await click(driver, `[data-team-tabbtn="${name}"]`);
  await element(
    driver,
    `[data-team-tab="${name}"], [data-team-items="${name}"]`,
    LONG,
  );
}

export const refresh = (driver) => click(driver, "[data-team-refresh]");
export const storeFile = (home) =>
  JSON.parse(readFileSync(join(dataDir(home), "team.json"), "utf8")).state;

export const entryFile = (root, author, seq) =>
  join(root, "log", author, `${String(seq).padStart(8, "0")}.json`);
export const digest = (text) =>
  createHash("sha256").update(text, "utf8").digest("base64url");
export const payloadOf = (file) =>
  JSON.parse(JSON.parse(readFileSync(file, "utf8")).payload);

/** Every log entry in the folder that parses, its payload parsed. */
export function entries(root) {
  const out = [];
  // The log files, then the copies a device left where a file's place held something else.
  for (const [dir, copy] of [["log", false], ["kept", true]]) {
    if (!existsSync(join(root, dir))) continue;
    for (const author of readdirSync(join(root, dir))) {
      if (!statSync(join(root, dir, author)).isDirectory()) continue;
      for (const f of readdirSync(join(root, dir, author)).sort()) {
        try {
          out.push({ author, ...payloadOf(join(root, dir, author, f)), ...(copy ? { copy } : {}) });
        } catch {
          // a junk file planted by a test
        }
      }
    }
  }
  return out;
}

/** Picks the folder through the dialog stub and waits until the setup view shows it. */
export async function chooseFolder(driver, root) {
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
export async function createTeam(driver, home, root, teamName, myName) {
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
export async function addArea(driver, name, memberId) {
  await tab(driver, "areas");
  await setValue(driver, '[data-team-field="areaName"]', name);
  await click(driver, '[data-team-tab="areas"] form button');
  const row = await element(driver, `[data-team-grant$="|${memberId}"]`, LONG);
  return (await row.getAttribute("data-team-grant")).split("|")[0];
}

/** Puts a library block into the shown area. */
export async function putBlock(driver, id) {
  await tab(driver, "blocks");
  await setValue(driver, ".team-put select", id);
  await click(driver, ".team-put button");
}

export const warning = (driver, kind) =>
  driver.findElements(By.css(`[data-team-warning="${kind}"]`));

/** Joins the team in the folder through the setup view, with the key in the Secret Service. */
export async function joinTeam(driver, home, root, myName) {
  answer(home, [{ dialog: "open", answer: root }]);
  await openTeam(driver);
  await click(driver, '[data-team-mode="join"]');
  await setValue(driver, '[data-team-field="myName"]', myName);
  await chooseFolder(driver, root);
  await click(driver, "[data-team-go]");
  await waitView(driver, "waiting");
}

/** How many rows the members tab shows for the member (0 once removed). */
export async function memberRows(driver, id) {
  await tab(driver, "members");
  return (await driver.findElements(By.css(`[data-team-member="${id}"]`)))
    .length;
}

/** A team of one in the folder with one area and its key; answers the member id and its last entry's number. */
export async function soloTeam(driver, home, root) {
  await createTeam(driver, home, root, "Solo", "Ada");
  const id = storeFile(home).identity.id;
  await addArea(driver, "Shared", id);
  await waitFor(
    "the area's key",
    () => entries(root).some((e) => e.kind === "keys"),
    LONG,
  );
  return { id, last: entries(root).at(-1).seq };
}

/** A member identity of the test's own, with its keys: a member who writes to the folder by hand. */
export async function outsider(name) {
  const s = webcrypto.subtle;
  const sign = await s.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const box = await s.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  const raw = async (k) => Buffer.from(await s.exportKey("raw", k)).toString("base64url");
  const identity = { sign: await raw(sign.publicKey), box: await raw(box.publicKey) };
  identity.id = digest(`vl-team-member-v1|${identity.sign}|${identity.box}`).slice(0, 22);
  const envelope = async (record) => {
    const payload = JSON.stringify(record);
    const sig = await s.sign(
      { name: "ECDSA", hash: "SHA-256" },
      sign.privateKey,
      new TextEncoder().encode(`${identity.id}|${payload}`),
    );
    return JSON.stringify({ author: identity.id, payload, sig: Buffer.from(sig).toString("base64url") });
  };
  const pub = { id: identity.id, sign: identity.sign, box: identity.box };
  return {
    identity: pub,
    envelope,
    /** Writes the join request a device would write. */
    ask: async (root) => {
      mkdirSync(join(root, "join"), { recursive: true });
      writeFileSync(
        join(root, "join", `${pub.id}.json`),
        await envelope({ identity: pub, name, at: Date.now() }),
      );
    },
  };
}
