// The adversarial model tests of sync and team with more sequences: npm run test:adversary -- --runs N [--seed S]
import { spawnSync } from "node:child_process";

const args = process.argv.slice(2);
const value = (flag) => {
  const at = args.indexOf(flag);
  return at >= 0 ? args[at + 1] : undefined;
};
const runs = value("--runs") ?? "100000";
const seed = value("--seed");
if (!/^\d+$/.test(runs) || (seed !== undefined && !/^-?\d+$/.test(seed))) {
  console.error("usage: npm run test:adversary -- [--runs N] [--seed S]");
  process.exit(2);
}
const env = { ...process.env, ADVERSARY_RUNS: runs, ...(seed ? { ADVERSARY_SEED: seed } : {}) };
const run = spawnSync("npx", ["vitest", "run", "--config", "ui/vite.config.ts", "adversary.test"], { stdio: "inherit", env });
process.exit(run.status ?? 1);
