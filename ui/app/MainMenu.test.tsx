import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLangStore } from "../platform/texts";
import { MainMenu, type MainMenuActions } from "./MainMenu";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let actions: MainMenuActions;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  actions = {
    newTab: vi.fn(),
    reopen: vi.fn(),
    openFiles: vi.fn(),
    exportPrompt: vi.fn(),
    copyResult: vi.fn(),
    exportResult: vi.fn(),
    toggleSide: vi.fn(),
    togglePanel: vi.fn(),
    openSettings: vi.fn(),
    openTeam: vi.fn(),
    openAbout: vi.fn(),
  };
  act(() => root.render(<MainMenu actions={actions} />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  act(() => useLangStore.getState().setSetting("en"));
});

const openMenu = () =>
  act(() => host.querySelector<HTMLElement>(".app-menu-btn")!.click());
const menu = () => host.querySelector(".main-menu");
const entries = () =>
  [...host.querySelectorAll<HTMLElement>("[role=menuitem]")].map((b) => [
    b.dataset.id,
    b.querySelector("kbd")?.textContent ?? "",
  ]);

describe("MainMenu", () => {
  it.each([
    ["en", "Ctrl+"],
    ["de", "Strg+"],
  ])("lists its sections in order, with %s hints", (lang, mod) => {
    act(() => useLangStore.getState().setSetting(lang as "en" | "de"));
    openMenu();
    expect(
      [...host.querySelectorAll(".menu-section")].map((s) =>
        s.getAttribute("aria-label"),
      ),
    ).toEqual(
      lang === "de"
        ? ["Datei", "Prompt", "Ansicht", "Konto"]
        : ["File", "Prompt", "View", "Account"],
    );
    expect(entries()).toEqual([
      ["new", `${mod}T`],
      ["reopen", `${mod}Shift+T`],
      ["open", `${mod}O`],
      ["saveas", `${mod}Shift+S`],
      ["copy", `${mod}Shift+C`],
      ["export", ""],
      ["side", `${mod}B`],
      ["panel", `${mod}Shift+B`],
      ["settings", ""],
      ["team", ""],
      ["about", ""],
    ]);
  });

  it("closes and runs the chosen entry", () => {
    openMenu();
    act(() => host.querySelector<HTMLElement>('[data-id="export"]')!.click());
    expect(actions.exportResult).toHaveBeenCalledTimes(1);
    expect(menu()).toBeNull();
  });

  it("closes on Escape and on a press outside", () => {
    openMenu();
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect(menu()).toBeNull();
    openMenu();
    act(() => {
      document.body.dispatchEvent(
        new MouseEvent("mousedown", { bubbles: true }),
      );
    });
    expect(menu()).toBeNull();
  });
});
