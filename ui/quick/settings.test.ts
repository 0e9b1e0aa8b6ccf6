import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Ipc, ShellEvent } from "../platform/ipc";
import { captureShortcut, parseQuickSettings, QUICK_KEY, useQuickSettings } from "./settings";

/** A native side whose shortcuts are taken or refused as the test says, with the core's failure records. */
class FakeQuickBackend implements Ipc {
  taken = new Set<string>();
  failure: { kind: string; message: string } | null = null;
  /** The message of a taken shortcut: the core's own, or one the page has never seen. */
  takenMessage = "taken";
  configured: (string | null)[] = [];
  labels: unknown[] = [];
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (cmd === "quick_paste_supported") return false as T;
    if (cmd !== "quick_configure") throw { kind: "not_found", message: `command ${cmd} not found` };
    const shortcut = args.shortcut as string | null;
    this.configured.push(shortcut);
    this.labels.push(args.labels);
    if (this.failure) throw this.failure;
    if (shortcut && this.taken.has(shortcut)) throw { kind: "taken", message: this.takenMessage };
    return { active: shortcut !== null } as T;
  }
  async listen<T>(_event: string, _handler: (e: ShellEvent<T>) => void) {
    return () => {};
  }
}

let fake: FakeQuickBackend;
const initial = useQuickSettings.getState();

beforeEach(() => {
  localStorage.clear();
  fake = new FakeQuickBackend();
  window.__VELLICOR_IPC__ = fake;
  useQuickSettings.setState({ ...initial, ...parseQuickSettings(null), status: "off", pasteSupported: false }, true);
});
afterEach(() => {
  delete window.__VELLICOR_IPC__;
});

const stored = (): unknown => JSON.parse(localStorage.getItem(QUICK_KEY) ?? "null");

describe("apply", () => {
  it("gives way to K, then Y, then J when the default is taken and was never chosen", async () => {
    fake.taken = new Set(["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y"]);
    await useQuickSettings.getState().apply();
    expect(fake.configured).toEqual(["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y", "Ctrl+Alt+Shift+J"]);
    const s = useQuickSettings.getState();
    expect([s.shortcut, s.status, s.chosen]).toEqual(["Ctrl+Alt+Shift+J", "ok", false]);
    expect(stored()).toMatchObject({ shortcut: "Ctrl+Alt+Shift+J", chosen: false });
    expect(fake.labels[0]).toEqual({ open: "Open Vellicor", quick: "Quick access", quit: "Quit" });
  });

  it("decides by the failure's kind, not by its message", async () => {
    fake.taken = new Set(["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K"]);
    fake.takenMessage = "Tastenkürzel schon vergeben";
    await useQuickSettings.getState().apply();
    expect(fake.configured).toEqual(["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y"]);
    expect(useQuickSettings.getState()).toMatchObject({ shortcut: "Ctrl+Alt+Shift+Y", status: "ok" });
  });

  it.each([
    ["all taken", ["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y", "Ctrl+Alt+Shift+J"], false, 4, "taken"],
    ["a chosen shortcut taken", ["Ctrl+Alt+Shift+P"], true, 1, "taken"],
    ["all taken, said in other words", ["Ctrl+Alt+Shift+P", "Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+Y", "Ctrl+Alt+Shift+J"], false, 4, "taken", "belegt"],
  ])("ends in taken: %s", async (_name, taken, chosen, tries, status, message = "taken") => {
    fake.taken = new Set(taken);
    fake.takenMessage = message;
    useQuickSettings.setState({ chosen });
    await useQuickSettings.getState().apply();
    expect(fake.configured).toHaveLength(tries);
    expect(useQuickSettings.getState().status).toBe(status);
    expect(useQuickSettings.getState().shortcut).toBe("Ctrl+Alt+Shift+P");
  });

  it.each([
    [{ kind: "invalid", message: "invalid" }, "invalid"],
    [{ kind: "invalid", message: "the shortcut is taken apart and cannot be read" }, "invalid"],
    [{ kind: "unavailable", message: "invalid: no AppIndicator library, the shortcut is taken" }, "unavailable"],
    [{ kind: "not_found", message: "command quick_configure not found" }, "unavailable"],
    [{ kind: "failed", message: "taken" }, "unavailable"],
  ])("maps the failure %j to %s without trying fallbacks", async (failure, status) => {
    fake.failure = failure;
    await useQuickSettings.getState().apply();
    expect(fake.configured).toHaveLength(1);
    expect(useQuickSettings.getState().status).toBe(status);
  });

  it("sends no shortcut while switched off, and a set shortcut counts as chosen", async () => {
    await useQuickSettings.getState().set({ enabled: false, background: true });
    expect(fake.configured).toEqual([null]);
    expect(useQuickSettings.getState().status).toBe("off");
    await useQuickSettings.getState().set({ enabled: true, shortcut: "Ctrl+Shift+A" });
    expect(stored()).toEqual({
      enabled: true,
      shortcut: "Ctrl+Shift+A",
      background: true,
      autopaste: false,
      chosen: true,
    });
  });
});

describe("parseQuickSettings", () => {
  it.each([
    [null, {}],
    ["not json", {}],
    ['{"shortcut": "   ", "enabled": "yes", "chosen": 1}', {}],
    ['{"shortcut": "Alt+F4", "background": true, "chosen": true}', { shortcut: "Alt+F4", background: true, chosen: true }],
  ])("reads %j", (text, expected) => {
    expect(parseQuickSettings(text)).toEqual({
      enabled: true,
      shortcut: "Ctrl+Alt+Shift+P",
      background: false,
      autopaste: false,
      chosen: false,
      ...expected,
    });
  });
});

describe("captureShortcut", () => {
  const key = (code: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}, k = "") => ({
    code,
    key: k,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    [key("KeyA", { shiftKey: true }), { kind: "refused", reason: "mod" }],
    [key("KeyA", { ctrlKey: true, shiftKey: true }), { kind: "shortcut", text: "Ctrl+Shift+A" }],
    [key("Enter", { ctrlKey: true, altKey: true }), { kind: "refused", reason: "key" }],
    [key("ControlLeft", { ctrlKey: true }, "Control"), { kind: "pending" }],
    [key("F13", { metaKey: true }), { kind: "shortcut", text: "Super+F13" }],
    [key("Digit7", { altKey: true, metaKey: true, ctrlKey: true }), { kind: "shortcut", text: "Ctrl+Alt+Super+7" }],
    [key("ArrowUp", { ctrlKey: true }), { kind: "shortcut", text: "Ctrl+Up" }],
    [key("Space", { altKey: true }), { kind: "shortcut", text: "Alt+Space" }],
  ])("reads %j", (event, expected) => {
    expect(captureShortcut(event)).toEqual(expected);
  });
});
