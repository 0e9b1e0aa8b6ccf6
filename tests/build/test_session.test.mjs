// The test command's own session (scripts/test-session.sh): whatever display and session bus the caller
// has, the tests get an X server, a bus with a Secret Service and a runtime folder of their own, and a fresh
// temporary folder whose leftovers are reported; all of it is gone when the command ends.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// The caller's own display and bus: names that must never reach the tests.
const CALLER = {
  DISPLAY: ":31998",
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/caller-bus",
  XDG_RUNTIME_DIR: "/nonexistent/caller-runtime",
};

const inside = `
. scripts/test-session.sh
echo "display=$DISPLAY"
echo "bus=$DBUS_SESSION_BUS_ADDRESS"
echo "tmp=$TMPDIR"
echo "runtime=$XDG_RUNTIME_DIR $(stat -c %a "$XDG_RUNTIME_DIR")"
echo "xvfb=$xvfb_pid"
echo "private=$private"
echo "home=$HOME"
xdotool getdisplaygeometry >/dev/null && echo "x=live"
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \\
  string:org.freedesktop.secrets >/dev/null && echo "secrets=owned"
temp_folder_empty && echo "empty=yes"
mkdir "$TMPDIR/left-dir" && touch "$TMPDIR/left-file" "$TMPDIR/left-dir/inner"
temp_folder_empty || echo "empty=no"
`;

// A caller whose temporary folder and home have long names, as a user's may
// (/home/<name>/.cache/tmp and longer): the session's sockets must still fit.
function longCaller() {
  const root = mkdtempSync(join(tmpdir(), "vl-caller-"));
  const tmp = join(root, "t".repeat(Math.max(1, 80 - root.length - 1)));
  const home = join(root, "home-of-a-user-with-a-rather-long-name");
  mkdirSync(tmp);
  mkdirSync(home);
  return { root, tmp, home };
}

describe("the test command's session", () => {
  it("is its own display, bus, home and temporary folder, and ends with the command", () => {
    const caller = longCaller();
    const env = { ...process.env, ...CALLER, TMPDIR: caller.tmp, HOME: caller.home };
    delete env.VELLICOR_TEST_TMP_BASE;
    delete env.VELLICOR_TEST_SHORT_DIR;
    const r = spawnSync("bash", ["-c", inside], { cwd: REPO, env, encoding: "utf8" });
    const leftInCaller = [...readdirSync(caller.tmp), ...readdirSync(caller.home)];
    rmSync(caller.root, { recursive: true, force: true });
    assert.equal(caller.tmp.length, 80);
    assert.equal(r.status, 0, r.stderr);
    const got = Object.fromEntries([...r.stdout.matchAll(/^(\w+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
    assert.notEqual(got.display, CALLER.DISPLAY);
    assert.notEqual(got.bus, CALLER.DBUS_SESSION_BUS_ADDRESS);
    assert.equal(got.x, "live", "the display accepts clients");
    assert.equal(got.secrets, "owned", "the bus has a Secret Service");
    assert.equal(got.empty, "no");
    assert.match(r.stdout, /^empty=yes$/m, "a fresh folder is empty");
    assert.match(r.stdout, /left these in the temporary folder:\n {2}left-(dir|file)\n {2}left-(dir|file)/);
    assert.match(r.stdout, /^ {2}left-dir\/inner$/m);
    assert.ok(got.tmp.startsWith(got.private + "/"));
    assert.equal(got.runtime, `${got.private}/runtime 700`, "a runtime folder of its own, for its owner alone");
    assert.equal(got.home, `${got.private}/home`, "a home of its own");
    assert.deepEqual(leftInCaller, [], "nothing in the caller's temporary folder or home");
    assert.ok(!existsSync(got.private), "the private folder is removed");
    assert.equal(spawnSync("kill", ["-0", got.xvfb]).status, 1, "Xvfb has ended");
  });
});
