// A copy of the working tree for the build's own tests, so that the tree's own build folders stay as they
// are; its node_modules is the tree's.
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** Makes the copy under a new temporary folder; answers both. */
export function copyTree(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const tree = join(root, "tree");
  const files = execFileSync("git", ["ls-files", "-co", "--exclude-standard", "-z"], { cwd: REPO, encoding: "utf8" })
    .split("\0")
    .filter(Boolean);
  for (const f of files) {
    try {
      cpSync(join(REPO, f), join(tree, f));
    } catch (e) {
      if (e.code !== "ENOENT") throw e; // deleted in the working tree, not yet in git
    }
  }
  symlinkSync(join(REPO, "node_modules"), join(tree, "node_modules"));
  return { root, tree };
}

/** Runs a command; answers its output, or throws with both of its streams. */
export function run(cmd, args, { cwd, env = {} } = {}) {
  const r = spawnSync(cmd, args, { cwd, env: { ...process.env, ...env }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}):\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}
