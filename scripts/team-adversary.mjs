// npm run test:adversary -- --runs N [--seed S]: the team's hostile-member model test, as long as asked.
import { spawnSync } from "node:child_process";

const args = process.argv.slice(2);
const value = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const runs = value("--runs") ?? "100000";
const seed = value("--seed");
if (!/^\d+$/.test(runs) || (seed !== undefined && !/^-?\d+$/.test(seed))) {
  console.error("usage: npm run test:adversary -- --runs N [--seed S]");
  process.exit(2);
}
const result = spawnSync(
  "npx",
  ["vitest", "run", "--config", "ui/vite.config.ts", "ui/team/adversary.test.ts", "-t", "keeps its promises"],
  {
    stdio: "inherit",
    env: { ...process.env, ADVERSARY_RUNS: runs, ...(seed !== undefined ? { ADVERSARY_SEED: seed } : {}) },
  },
);
process.exit(result.status ?? 1);
