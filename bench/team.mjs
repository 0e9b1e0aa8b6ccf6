// Team replay and refresh in the real window: a generated team folder of 10,000 signed entries from 20
// members, replayed with Web Crypto signature checks, and the full refresh through the folder commands;
// then the same refresh with a stranger's folder of 100,000 small files beside the logs.
//   xvfb-run -a env VELLICOR_BIN=build/src/vellicor node bench/team.mjs [--entries N] [--runs N] [--stranger N]
// Needs the test build (its dialog stub grants the folder).
import { webcrypto } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import {
  editorReady,
  element,
  invokeInPage,
  launch,
  waitFor,
} from "../tests/e2e/harness.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const ENTRIES = arg("entries", 10_000);
const MEMBERS = 20;
const RUNS = arg("runs", 5);
const STRANGER = arg("stranger", 100_000);
const PASSWORD = "bench password long enough";

const s = webcrypto.subtle;
const enc = new TextEncoder();
const b64u = (buf) => Buffer.from(buf).toString("base64url");
const sha = async (text) => b64u(await s.digest("SHA-256", enc.encode(text)));

async function identity() {
  const sign = await s.generateKey(
    { name: "ECDSA", namedCurve: "P-256" },
    true,
    ["sign", "verify"],
  );
  const box = await s.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, [
    "deriveBits",
  ]);
  const pub = {
    sign: b64u(await s.exportKey("raw", sign.publicKey)),
    box: b64u(await s.exportKey("raw", box.publicKey)),
  };
  const id = (await sha(`vl-team-member-v1|${pub.sign}|${pub.box}`)).slice(
    0,
    22,
  );
  return {
    id,
    ...pub,
    key: sign.privateKey,
    material: {
      s: (await s.exportKey("jwk", sign.privateKey)).d,
      b: (await s.exportKey("jwk", box.privateKey)).d,
    },
  };
}

async function envelope(me, record) {
  const payload = JSON.stringify(record);
  const sig = await s.sign(
    { name: "ECDSA", hash: "SHA-256" },
    me.key,
    enc.encode(`${me.id}|${payload}`),
  );
  return JSON.stringify({ author: me.id, payload, sig: b64u(sig) });
}

async function passwordRecord(me) {
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const base = await s.importKey(
    "raw",
    enc.encode(PASSWORD.normalize("NFKC")),
    "PBKDF2",
    false,
    ["deriveKey"],
  );
  const key = await s.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: 600_000 },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt"],
  );
  const data = await s.encrypt(
    {
      name: "AES-GCM",
      iv,
      additionalData: enc.encode(`vl-team-protect-v1|${me.id}`),
    },
    key,
    enc.encode(JSON.stringify(me.material)),
  );
  return {
    kind: "password",
    v: 1,
    iter: 600_000,
    salt: b64u(salt),
    iv: b64u(iv),
    data: b64u(data),
  };
}

async function generate(root) {
  const members = [];
  for (let i = 0; i < MEMBERS; i++) members.push(await identity());
  const [creator] = members;
  const pub = (m) => ({ id: m.id, sign: m.sign, box: m.box });
  writeFileSync(
    join(root, "team.json"),
    await envelope(creator, {
      teamId: "bench",
      name: "Bench",
      creator: pub(creator),
      creatorName: "M0",
      createdAt: Date.now(),
    }),
  );
  const counts = new Map();
  const prev = new Map();
  const write = async (m, kind, data) => {
    const seq = (counts.get(m.id) ?? 0) + 1;
    const deps = Object.fromEntries([...counts].filter(([, n]) => n > 0));
    const text = await envelope(m, {
      seq,
      prev: prev.get(m.id) ?? null,
      deps,
      kind,
      data,
      at: Date.now(),
    });
    mkdirSync(join(root, "log", m.id), { recursive: true });
    writeFileSync(
      join(root, "log", m.id, `${String(seq).padStart(8, "0")}.json`),
      text,
    );
    counts.set(m.id, seq);
    prev.set(m.id, await sha(text));
  };
  for (const m of members.slice(1))
    await write(creator, "member-add", {
      identity: pub(m),
      name: `M${members.indexOf(m)}`,
    });
  await write(creator, "area-create", { area: { id: "area", name: "Area" } });
  for (const m of members.slice(1))
    await write(creator, "grant-set", {
      areaId: "area",
      subject: { kind: "member", id: m.id },
      right: "edit",
    });
  for (let i = 2 * MEMBERS - 1; i < ENTRIES; i++) {
    const m = members[i % MEMBERS];
    await write(m, "content", {
      areaId: "area",
      itemId: `item-${i % 500}`,
      sealed: { gen: 1, iv: "AAAAAAAAAAAAAAAA", data: "AAAA" },
    });
  }
  return { creator, pub: pub(creator) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const root = mkdtempSync(join(tmpdir(), "vl-bench-team-"));
  const home = mkdtempSync(join(tmpdir(), "vl-bench-home-"));
  try {
    const { creator, pub } = await generate(root);
    const data = join(home, "data", "it.korvanta.vellicor");
    mkdirSync(data, { recursive: true });
    const cfg = {
      root,
      identity: pub,
      protect: await passwordRecord(creator),
      myName: "M0",
      creator: creator.id,
    };
    writeFileSync(join(data, "team.json"), JSON.stringify({ state: cfg }));
    writeFileSync(
      join(home, "answers.json"),
      JSON.stringify([{ dialog: "open", answer: root }]),
    );
    const app = await launch({
      home,
      env: { VELLICOR_TEST_DIALOG_ANSWERS: join(home, "answers.json") },
    });
    try {
      const d = app.driver;
      await editorReady(d);
      await invokeInPage(d, "plugin:dialog|open", { directory: true });
      await (await element(d, ".app-menu-btn")).click();
      await (await element(d, '[role=menuitem][data-id="team"]')).click();
      const field = await element(
        d,
        '[data-team-view="locked"] input[type=password]',
        10_000,
      );
      await field.sendKeys(PASSWORD);
      await (
        await element(d, '[data-team-view="locked"] button.primary')
      ).click();
      const count = (name) =>
        d.executeScript(
          `return performance.getEntriesByName("${name}").length`,
        );
      const figures = (name) =>
        d.executeScript(
          `return performance.getEntriesByName("${name}").map((e) => e.duration)`,
        );
      await waitFor(
        "the first refresh",
        async () => (await count("team:refresh")) >= 1,
        120_000,
      );
      // The longest time the page's thread did not get to a timer during the refreshes.
      await d.executeScript(`
        let last = performance.now();
        window.__stall = 0;
        setInterval(() => {
          const now = performance.now();
          window.__stall = Math.max(window.__stall, now - last);
          last = now;
        }, 10);`);
      const refreshes = async (n) => {
        const stalls = [];
        for (let i = 0; i < n; i++) {
          const before = await count("team:refresh");
          await d.executeScript("window.__stall = 0");
          await (await d.findElement(By.css("[data-team-refresh]"))).click();
          await waitFor(
            "a refresh",
            async () => (await count("team:refresh")) > before,
            300_000,
          );
          stalls.push(await d.executeScript("return window.__stall"));
        }
        return stalls;
      };
      const baseStalls = await refreshes(RUNS - 1);
      const replay = (await figures("team:replay")).slice(-RUNS);
      const refresh = (await figures("team:refresh")).slice(-RUNS);
      const verify = (await figures("team:verify")).slice(-RUNS);
      const line = (what, xs, target) =>
        `${what.padEnd(22)} min ${(Math.min(...xs) / 1000).toFixed(2)} s  median ${(median(xs) / 1000).toFixed(2)} s  target ≤ ${target} s`;
      console.log(
        `team folder: ${ENTRIES} entries from ${MEMBERS} members, ${RUNS} runs`,
      );
      console.log(line("replay", replay, 3));
      console.log(line("refresh with reads", refresh, 8));
      console.log(line("  of it signatures", verify, 3));
      console.log(line("  longest stall", baseStalls, 0.2));
      console.log(
        `per entry: replay ${((median(replay) / ENTRIES) * 1000).toFixed(1)} µs, refresh ${((median(refresh) / ENTRIES) * 1000).toFixed(1)} µs`,
      );
      // A folder whose files prove nothing costs its listing, not its reading.
      const stranger = join(root, "log", "S".repeat(22));
      mkdirSync(stranger);
      for (let i = 1; i <= STRANGER; i++)
        writeFileSync(join(stranger, `${String(i).padStart(8, "0")}.json`), "{}");
      const stalls = await refreshes(RUNS);
      const withStranger = (await figures("team:refresh")).slice(-RUNS);
      console.log(line(`  + ${STRANGER} stranger files`, withStranger, 8));
      console.log(line("  longest stall", stalls, 0.2));
    } finally {
      await app.stop();
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
    rmSync(home, {
      recursive: true,
      force: true,
      maxRetries: 10,
      retryDelay: 100,
    });
  }
}

await main();
