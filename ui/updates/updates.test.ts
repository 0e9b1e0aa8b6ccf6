import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSaves } from "../documents";
import { ScriptedChannel } from "../testing/scriptedChannel";
import {
  checkForUpdate,
  checkVersionFile,
  downloadPageUrl,
  installUpdate,
  updateOrigin,
  versionFileUrl,
} from "./check";
import {
  startUpdateSchedule,
  useUpdateStore,
  CHECK_EVERY_MS,
  TICK_MS,
} from "./store";
import { compareVersions } from "./versions";

vi.mock("../documents", () => ({ flushSaves: vi.fn() }));

describe("compareVersions", () => {
  it.each([
    ["v1.6.0", "1.5.0", 1],
    [" 1.5.0 ", "1.5.0", 0],
    ["1.6.0-rc.1", "1.5.0", 1],
    ["1.5.0", "1.10.0", -1],
    ["1.5.0+build", "1.5.0", 0],
    ["1.5", "1.5.0", NaN],
    ["1.5.0", "x", NaN],
  ])("%s against %s", (a, b, sign) => {
    const r = compareVersions(a, b);
    if (Number.isNaN(sign)) expect(r).toBeNaN();
    else expect(Math.sign(r)).toBe(sign);
  });
});

let channel: ScriptedChannel;

function versionFile(body: unknown, status = 200) {
  channel.answers.set("plugin:http|fetch", (args) => {
    expect(args.url).toBe(versionFileUrl);
    return {
      status,
      body: typeof body === "string" ? body : JSON.stringify(body),
      headers: [],
    };
  });
}

beforeEach(() => {
  channel = new ScriptedChannel();
  window.__VELLICOR_IPC__ = channel;
  localStorage.clear();
});
afterEach(() => {
  delete window.__VELLICOR_IPC__;
  vi.useRealTimers();
});

describe("checkVersionFile", () => {
  it.each([
    [
      "the same version",
      { version: "1.5.0" },
      200,
      { status: "latest", latest: "1.5.0" },
    ],
    ["a number", { version: 1.6 }, 200, { status: "error" }],
    [
      "a newer one on another site",
      { version: "1.6.0", url: "https://elsewhere.example/get" },
      200,
      { status: "available", latest: "1.6.0", url: downloadPageUrl },
    ],
    [
      "a newer one on the update site",
      { version: "1.6.0", url: `${updateOrigin}vl/1.6.0` },
      200,
      { status: "available", latest: "1.6.0", url: `${updateOrigin}vl/1.6.0` },
    ],
    ["text that is not JSON", "<html>", 200, { status: "error" }],
    ["a failed status", { version: "1.6.0" }, 404, { status: "error" }],
  ])("%s", async (_what, body, status, expected) => {
    versionFile(body, status);
    expect(await checkVersionFile("1.5.0")).toEqual(expected);
  });
});

describe("checkForUpdate", () => {
  it("offers only a newer update of the updater and asks the version file when the updater fails", async () => {
    channel.answers.set("plugin:updater|check", () => ({
      version: "1.5.0",
      rid: "1",
    }));
    expect(await checkForUpdate("1.5.0")).toEqual({
      status: "latest",
      latest: "1.5.0",
    });

    channel.answers.set("plugin:updater|check", () => ({
      version: "1.6.0",
      rid: "2",
    }));
    const offered = await checkForUpdate("1.5.0");
    expect(offered).toMatchObject({
      status: "installable",
      latest: "1.6.0",
      url: downloadPageUrl,
    });

    channel.answers.set("plugin:updater|check", () =>
      Promise.reject("timeout"),
    );
    versionFile({ version: "1.7.0" });
    expect(await checkForUpdate("1.5.0")).toEqual({
      status: "available",
      latest: "1.7.0",
      url: downloadPageUrl,
    });
  });
});

describe("installUpdate", () => {
  it("writes pending changes first and installs nothing when a write failed", async () => {
    const order: string[] = [];
    const update = {
      version: "1.6.0",
      install: vi.fn(async () => void order.push("install")),
    };
    vi.mocked(flushSaves).mockImplementation(
      async () => (order.push("flush"), true),
    );
    await installUpdate(update, () => {});
    expect(order).toEqual(["flush", "install"]);

    vi.mocked(flushSaves).mockResolvedValue(false);
    await expect(installUpdate(update, () => {})).rejects.toThrow();
    expect(update.install).toHaveBeenCalledTimes(1);
  });
});

describe("the update schedule", () => {
  const HOUR = 3_600_000;

  function newerOffered() {
    channel.answers.set("plugin:app|version", () => "1.5.0");
    channel.answers.set("plugin:updater|check", () => ({
      version: "1.6.0",
      rid: "1",
    }));
  }
  const checks = () => channel.argsOf("plugin:updater|check").length;
  const settle = () => vi.advanceTimersByTimeAsync(0);

  it("checks at start and daily while on, counting only checks that gave an answer", async () => {
    vi.useFakeTimers({ now: 1_000_000_000_000 });
    newerOffered();
    localStorage.setItem("vl.autoUpdate", "1");
    localStorage.setItem("vl.autoUpdate.last", String(Date.now() - 23 * HOUR));
    useUpdateStore.setState({ auto: true, latest: null });

    startUpdateSchedule();
    startUpdateSchedule(); // one timer, however often it is started
    await settle();
    expect(checks()).toBe(0);

    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(checks()).toBe(1);
    expect(useUpdateStore.getState().latest).toBe("1.6.0");
    expect(Number(localStorage.getItem("vl.autoUpdate.last"))).toBe(Date.now());

    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - TICK_MS);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(checks()).toBe(2);

    // A check with no answer anywhere does not count: the next tick tries again.
    channel.answers.set("plugin:updater|check", () =>
      Promise.reject("offline"),
    );
    channel.answers.set("plugin:http|fetch", () => Promise.reject("offline"));
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    const failedAt = checks();
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(checks()).toBe(failedAt + 1);
    expect(useUpdateStore.getState().latest).toBe("1.6.0");
  });

  it("checks at once when turned on and forgets the mark when turned off", async () => {
    vi.useFakeTimers({ now: 1_000_000_000_000 });
    newerOffered();
    localStorage.setItem("vl.autoUpdate.last", String(Date.now() - 60_000));
    useUpdateStore.setState({ auto: false, latest: null });

    await useUpdateStore.getState().run(true);
    expect(checks()).toBe(0);

    useUpdateStore.getState().setAuto(true);
    await settle();
    expect(localStorage.getItem("vl.autoUpdate")).toBe("1");
    expect(checks()).toBe(1);
    expect(useUpdateStore.getState().latest).toBe("1.6.0");

    useUpdateStore.getState().setAuto(false);
    expect(localStorage.getItem("vl.autoUpdate")).toBe("0");
    expect(useUpdateStore.getState().latest).toBeNull();
  });
});
