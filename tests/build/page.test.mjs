// The page is built again only when one of its inputs changed: a test run, which leaves Vitest's results
// in the caches under ui/, is no change. Runs on a copy of the working tree.
import assert from "node:assert/strict";
import { appendFileSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { copyTree, run } from "./tree.mjs";

describe("the page's build", () => {
  let root, tree;
  before(() => ({ root, tree } = copyTree("vl-page-")));
  after(() => root && rmSync(root, { recursive: true, force: true }));

  // When the page was last built, and the stamp that says from what.
  const built = () => ({
    at: statSync(join(tree, "build/page/index.html")).mtimeMs,
    stamp: readFileSync(join(tree, "build/page.stamp"), "utf8"),
  });
  const buildPage = () => run("bash", ["scripts/build-page.sh", "build"], { cwd: tree });

  it("is not built again after a test run, and is after a source change", () => {
    buildPage();
    const first = built();
    run(join(tree, "node_modules/.bin/vitest"), ["run", "--config", "ui/vite.config.ts", "ui/layers.test.ts"], { cwd: tree });
    buildPage();
    assert.deepEqual(built(), first, "a test run changed no input of the page");

    appendFileSync(join(tree, "ui/styles.css"), "\n/* changed */\n");
    buildPage();
    assert.notEqual(built().at, first.at, "a changed style builds the page");
    assert.notEqual(built().stamp, first.stamp);
  });
});
