import { afterEach, describe, expect, it, vi } from "vitest";
import {
  onToast,
  promptForName,
  registerNamePrompt,
  showToast,
  type NameRequest,
  type Toast,
} from "./pageDialogs";

describe("promptForName", () => {
  let unregister: (() => void) | null = null;
  afterEach(() => {
    unregister?.();
    unregister = null;
  });

  /** Mounts a stand-in dialog that records what it is asked to show. */
  function mount() {
    const shown: (NameRequest | null)[] = [];
    unregister = registerNamePrompt((request) => shown.push(request));
    return shown;
  }

  it("answers null at once without a mounted dialog", async () => {
    await expect(promptForName("Name:", "x")).resolves.toBeNull();
  });

  it.each([
    ["  Review  ", "Review"],
    ["   ", null],
    ["", null],
    [null, null],
  ])("answers %j as %j", async (entered, expected) => {
    const shown = mount();
    const answer = promptForName("Name:", "initial");
    expect(shown[0]).toMatchObject({ label: "Name:", initial: "initial" });
    shown[0]!.answer(entered);
    await expect(answer).resolves.toBe(expected);
    expect(shown.at(-1)).toBeNull();
  });

  it("answers a request that a newer one replaces with null, and keeps the newer one shown", async () => {
    const shown = mount();
    const first = promptForName("First:");
    const second = promptForName("Second:");
    await expect(first).resolves.toBeNull();
    expect(shown.filter((r) => r === null)).toEqual([]);
    expect(shown.at(-1)).toMatchObject({ label: "Second:" });
    shown.at(-1)!.answer("done");
    await expect(second).resolves.toBe("done");
    // A late answer to the replaced request changes nothing.
    shown[0]!.answer("stale");
    expect(shown.at(-1)).toBeNull();
  });

  it("answers the open request with null when the dialog goes away", async () => {
    mount();
    const pending = promptForName("Name:");
    unregister!();
    unregister = null;
    await expect(pending).resolves.toBeNull();
  });
});

describe("showToast", () => {
  it("numbers toasts from one and hands each to every listener", () => {
    const a = vi.fn<(toast: Toast) => void>();
    const b = vi.fn<(toast: Toast) => void>();
    const stopA = onToast(a);
    const stopB = onToast(b);
    showToast("saved");
    showToast("failed", "error");
    stopA();
    showToast("late");
    stopB();
    expect(a.mock.calls.map(([t]) => [t.msg, t.kind])).toEqual([
      ["saved", "ok"],
      ["failed", "error"],
    ]);
    const ids = b.mock.calls.map(([t]) => t.id);
    expect(ids).toHaveLength(3);
    expect(ids[1] - ids[0]).toBe(1);
  });
});
