// A build setting changed after the first build reaches both the page's bundle and the program in the same
// build folder, and two build folders of one checkout keep settings of their own. Runs on a copy of the
// working tree, so the tree's own build folders stay as they are; builds only the page and the configuration
// library, which is where the update host is compiled in.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { copyTree, run } from "./tree.mjs";

describe("build settings", () => {
  let root, tree, build;
  const configured = new Set();
  // The test runs with no override of its own but the ones a case names.
  const clean = { VELLICOR_UPDATE_HOST: undefined, VELLICOR_UPDATE_PUBKEY: undefined };

  before(() => {
    ({ root, tree } = copyTree("vl-settings-"));
    build = join(tree, "build");
  });
  after(() => root && rmSync(root, { recursive: true, force: true }));

  // What one round of builds of the folder `dir` compiled in: the page's value (its bundle) and the program's
  // (a probe linked against the configuration library, reading its data as the program does). With
  // `page: false`, only the program is built again, from what the folder holds.
  function buildBoth(env, dir = build, { page = true } = {}) {
    const all = { ...clean, ...env };
    if (page) run("bash", ["scripts/build-page.sh", dir], { cwd: tree, env: all });
    if (!configured.has(dir)) {
      const ggml = run(join(tree, "scripts/fetch-ggml.sh"), [], { cwd: tree }).trim();
      run("cmake", ["-S", tree, "-B", dir, "-G", "Ninja", `-DGGML_SOURCE_DIR=${ggml}`, "-DVELLICOR_TESTING=OFF"], {
        env: all,
      });
      configured.add(dir);
    }
    run("cmake", ["--build", dir, "--target", "vellicor_config"], { env: all });
    const probe = join(root, "probe.cpp");
    writeFileSync(
      probe,
      `#include "vellicor_config_data.h"
#include <cstdio>
int main() {
    const auto c = vellicor::config_data::app_config();
    const auto p = vellicor::config_data::permission_tables();
    std::printf("%s %s %s %s\\n", c.updater.host.c_str(), c.updater.endpoints.at(0).c_str(), c.updater.pubkey.c_str(),
                p.command_scopes.at(1).allow.at(0).c_str());
}
`,
    );
    const exe = join(root, "probe");
    run("c++", [
      "-std=c++20",
      "-I",
      join(dir, "config/generated"),
      "-I",
      join(tree, "src"),
      probe,
      join(dir, "config/libvellicor_config.a"),
      join(dir, "src/libvellicor_shell_base.a"),
      "-o",
      exe,
    ]);
    const [host, endpoint, pubkey, scope] = run(exe, []).trim().split(" ");
    const assets = join(dir, "page/assets");
    const bundle = readdirSync(assets)
      .filter((f) => f.endsWith(".js"))
      .map((f) => readFileSync(join(assets, f), "utf8"))
      .join("\n");
    return { host, endpoint, pubkey, scope, bundle };
  }

  function expectBoth(got, host, gone = []) {
    assert.equal(got.host, host);
    assert.equal(got.endpoint, `https://${host}/vl/latest.json`);
    assert.equal(got.scope, `https://${host}/vl/version.json`, "the HTTP scope names the same host");
    assert.ok(got.bundle.includes(host), `the page's bundle names ${host}`);
    for (const old of gone) assert.ok(!got.bundle.includes(old), `the page's bundle no longer names ${old}`);
  }

  it("a changed update host reaches both builds in an existing build folder", () => {
    expectBoth(buildBoth({ VELLICOR_UPDATE_HOST: "first.example" }), "first.example");
    // The same folder again: the environment's new value, then (no override) an edited default.
    expectBoth(buildBoth({ VELLICOR_UPDATE_HOST: "second.example" }), "second.example", ["first.example"]);
    const declared = join(tree, "config/build-settings.json");
    const settings = JSON.parse(readFileSync(declared, "utf8"));
    settings.VELLICOR_UPDATE_HOST.default = "third.example";
    writeFileSync(declared, JSON.stringify(settings, null, 2));
    expectBoth(buildBoth({}), "third.example", ["second.example"]);
  });

  it("a changed setting of the program alone reaches it, and stays out of the page", () => {
    // The page is the same, so nothing but the settings file tells the build folder to look again.
    const got = buildBoth({ VELLICOR_UPDATE_PUBKEY: "dGVzdCBrZXkK" });
    assert.equal(got.pubkey, "dGVzdCBrZXkK");
    assert.ok(!got.bundle.includes("dGVzdCBrZXkK"));
  });

  it("keeps each build folder's settings its own", () => {
    const other = join(tree, "build-other");
    expectBoth(buildBoth({ VELLICOR_UPDATE_HOST: "one.example" }), "one.example");
    expectBoth(buildBoth({ VELLICOR_UPDATE_HOST: "other.example" }, other), "other.example", ["one.example"]);
    // The first folder's program, built again from what that folder holds, still has its own host.
    expectBoth(buildBoth({}, build, { page: false }), "one.example", ["other.example"]);
    const held = (dir) => JSON.parse(readFileSync(join(dir, "build-settings.json"), "utf8")).settings.VELLICOR_UPDATE_HOST;
    assert.deepEqual([held(build), held(other)], ["one.example", "other.example"]);
    assert.ok(!existsSync(join(tree, "generated")), "nothing is resolved into the source folder");
    assert.ok(!existsSync(join(tree, "dist")), "the page is built into the build folders");
  });

  it("refuses a value that is not a host or cannot be compiled in, and keeps the last good settings", () => {
    const generated = join(build, "build-settings.json");
    run("node", ["scripts/build-settings.mjs", generated], { cwd: tree, env: clean });
    const before = readFileSync(generated, "utf8");
    for (const [bad, why] of [
      ["exa mple.org", "is not a host name"],
      ['a".example', "quotes, backslashes and control characters"],
      ["", "is not a host name"],
    ]) {
      const r = spawnSync("node", ["scripts/build-settings.mjs", generated], {
        cwd: tree,
        env: { ...process.env, VELLICOR_UPDATE_HOST: bad },
        encoding: "utf8",
      });
      assert.equal(r.status, 1, bad);
      assert.match(r.stderr, new RegExp(`VELLICOR_UPDATE_HOST: .*${why.replace(/[.*]/g, "\\$&")}`));
      assert.equal(readFileSync(generated, "utf8"), before);
    }
  });
});
