// The project's own Node.js: the pinned version runs every locked package, setup takes it from the registry
// only when it is the recorded tarball, and the scripts run it ahead of an older Node.js first on PATH
// (Debian 12's and Ubuntu 24.04's own is 18). The fetch runs on a copy of the scripts against a small
// registry on loopback that serves stand-in tarballs.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

function bash(script, { cwd = REPO, env = {} } = {}) {
  return spawnSync("bash", ["-c", script], { cwd, env: { ...process.env, ...env }, encoding: "utf8" });
}

/** As bash(), leaving the event loop free (for the registry this process serves). */
function bashAsync(script, { cwd, env }) {
  return new Promise((ok) => {
    const child = spawn("bash", ["-c", script], { cwd, env: { ...process.env, ...env } });
    let stdout = "", stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("close", (status) => ok({ status, stdout, stderr }));
  });
}

function pins() {
  const lines = readFileSync(join(REPO, "scripts/node.integrity"), "utf8").trim().split("\n");
  return Object.fromEntries(lines.map((l) => l.split(/\s+/)).map(([name, version, integrity]) => [name, { version, integrity }]));
}

/** A folder whose `node` says it is Debian's 18 and fails whatever it is asked to run. */
function oldNode(root) {
  const dir = join(root, "old-node");
  mkdirSync(dir);
  for (const name of ["node", "npm", "npx"]) {
    const file = join(dir, name);
    writeFileSync(file, `#!/bin/sh\n[ "$1" = --version ] && { echo v18.20.4; exit 0; }\necho "the old ${name} ran: $*" >&2\nexit 1\n`);
    chmodSync(file, 0o755);
  }
  return dir;
}

describe("the project's Node.js", () => {
  it("satisfies the Node.js range of every locked package", () => {
    const r = bash(". scripts/cache.sh && node_dir");
    assert.equal(r.status, 0, r.stderr);
    const semver = createRequire(join(r.stdout.trim(), "lib/node_modules/npm/"))("semver");
    const { version } = pins()["node-linux-x64"];
    const lock = JSON.parse(readFileSync(join(REPO, "package-lock.json"), "utf8"));
    const refused = Object.entries(lock.packages)
      .filter(([, p]) => p.engines?.node && !semver.satisfies(version, p.engines.node))
      .map(([name, p]) => `${name} (${p.engines.node})`);
    assert.deepEqual(refused, [], `Node.js ${version} is outside these packages' range`);
  });

  it("stands first on PATH for the build, whatever Node.js the system has", () => {
    const root = mkdtempSync(join(tmpdir(), "vl-node-path-"));
    try {
      const r = bash(". scripts/node-env.sh && node --version && npm --version >/dev/null && command -v node", {
        env: { PATH: `${oldNode(root)}:${process.env.PATH}` },
      });
      assert.equal(r.status, 0, r.stderr);
      const [version, path] = r.stdout.trim().split("\n");
      assert.equal(version, `v${pins()["node-linux-x64"].version}`);
      assert.ok(!path.startsWith(root), path);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  describe("fetched from the registry", () => {
    let root, tree, registry, server, tarballs;
    const served = new Map();

    // Stand-ins of both packages: the "node" names its arguments, so npm is seen to run on it.
    function tarball(name, files) {
      const dir = join(root, "pack", name);
      for (const [path, text] of Object.entries(files)) {
        mkdirSync(dirname(join(dir, "package", path)), { recursive: true });
        writeFileSync(join(dir, "package", path), text, { mode: 0o755 });
      }
      execFileSync("tar", ["-czf", join(dir, "p.tgz"), "-C", dir, "package"]);
      const bytes = readFileSync(join(dir, "p.tgz"));
      return { bytes, integrity: `sha512-${createHash("sha512").update(bytes).digest("base64")}` };
    }

    before(async () => {
      root = mkdtempSync(join(tmpdir(), "vl-node-fetch-"));
      tree = join(root, "tree");
      for (const f of ["cache.sh", "fetch-node.sh", "node-env.sh"]) cpSync(join(REPO, "scripts", f), join(tree, "scripts", f));
      tarballs = {
        "node-linux-x64": tarball("node-linux-x64", { "bin/node": '#!/bin/sh\necho "pinned node $*"\n' }),
        npm: tarball("npm", { "bin/npm-cli.js": "#!/usr/bin/env node\n", "bin/npx-cli.js": "#!/usr/bin/env node\n" }),
      };
      server = createServer((req, res) => {
        const body = served.get(req.url);
        res.writeHead(body ? 200 : 404).end(body);
      });
      await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
      registry = `http://127.0.0.1:${server.address().port}`;
    });
    after(() => {
      server?.close();
      if (root) rmSync(root, { recursive: true, force: true });
    });

    /** Serves `bytes` as each package's tarball, records `integrity`, and runs the fetch into a fresh cache. */
    async function fetch(bytes) {
      served.clear();
      const lines = [];
      for (const [name, t] of Object.entries(tarballs)) {
        const version = name === "npm" ? "10.0.0-test" : "22.0.0-test";
        served.set(`/${name}/-/${name}-${version}.tgz`, bytes(name, t));
        lines.push(`${name} ${version} ${t.integrity}`);
      }
      writeFileSync(join(tree, "scripts/node.integrity"), lines.join("\n") + "\n");
      const cache = mkdtempSync(join(root, "cache-"));
      const env = { VELLICOR_CACHE: cache, npm_config_registry: registry, PATH: `${oldNode(cache)}:${process.env.PATH}` };
      const r = await bashAsync("scripts/fetch-node.sh", { cwd: tree, env });
      const used = bash(". scripts/node-env.sh && node --version && npm --version", { cwd: tree, env });
      return { r, used, cache };
    }

    it("lays out the recorded tarballs and runs node and npm from them", async () => {
      const { r, used, cache } = await fetch((_, t) => t.bytes);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout.trim(), join(cache, "node-22.0.0-test/bin"));
      assert.equal(used.status, 0, used.stderr);
      const [node, npm] = used.stdout.trim().split("\n");
      assert.equal(node, "pinned node --version");
      assert.equal(npm, `pinned node ${join(cache, "node-22.0.0-test/bin/npm")} --version`);
      assert.deepEqual(readdirSync(cache).sort(), ["node-22.0.0-test", "old-node"], "no download is left beside it");
    });

    it("refuses a tarball that is not the recorded one, and leaves nothing to run", async () => {
      for (const tampered of ["node-linux-x64", "npm"]) {
        const { r, used, cache } = await fetch((name, t) => (name === tampered ? Buffer.concat([t.bytes, Buffer.from("x")]) : t.bytes));
        assert.notEqual(r.status, 0, tampered);
        assert.match(r.stderr, new RegExp(`integrity mismatch for ${tampered}@`));
        assert.ok(!existsSync(join(cache, "node-22.0.0-test")), tampered);
        assert.deepEqual(readdirSync(cache), ["old-node"], `no download of ${tampered} is left`);
        assert.notEqual(used.status, 0);
        assert.match(used.stderr, /run scripts\/setup\.sh first/);
      }
    });
  });
});
