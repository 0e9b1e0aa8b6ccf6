import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useEditorSettings } from "../editor/settings";
import { SettingsDialog } from "./SettingsDialog";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

/** Opens the dialog on the section stored in local storage, with the editor at a given size. */
function open(section: string, size = 14) {
  localStorage.setItem("vl.settingsTab", section);
  useEditorSettings.getState().set({ size });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<SettingsDialog onClose={() => {}} />));
  return useEditorSettings;
}

const q = <T extends HTMLElement>(css: string) => host.querySelector<T>(css)!;
const click = (css: string) => act(() => q(css).click());
const panel = () => q("[data-settings-panel]").dataset.settingsPanel;

beforeEach(() => {
  localStorage.clear();
  useEditorSettings.getState().set({ schemeDark: "oneDark", wrap: true });
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("SettingsDialog", () => {
  it("opens on the stored section and remembers the one chosen", async () => {
    open("editor");
    expect(panel()).toBe("editor");
    expect(
      q('[data-settings-tab="editor"]').getAttribute("aria-selected"),
    ).toBe("true");
    click('[data-settings-tab="general"]');
    expect(panel()).toBe("general");
    expect(localStorage.getItem("vl.settingsTab")).toBe("general");
    expect(q('[data-setting="autoUpdate"]')).not.toBeNull();
  });

  it.each([
    ["24", "up", true, 24],
    ["23", "up", false, 24],
    ["11", "down", true, 11],
    ["20", "reset", false, 14],
  ])(
    "size %s: the %s button (disabled %s) gives %i",
    async (size, step, disabled, expected) => {
      const settings = open("editor", Number(size));
      const button = q<HTMLButtonElement>(`[data-step="${step}"]`);
      expect(button.disabled).toBe(disabled);
      click(`[data-step="${step}"]`);
      expect(settings.getState().size).toBe(expected);
      expect(q("[data-size]").textContent).toBe(`${expected} px`);
      expect(
        document.documentElement.style.getPropertyValue("--editor-size"),
      ).toBe(`${expected}px`);
    },
  );

  it("applies an editor choice at once and stores it", async () => {
    const settings = open("editor");
    click('[data-setting="schemeDark"] [data-value="nord"]');
    click('[data-setting="display"] [data-value="wrap"]');
    expect(settings.getState()).toMatchObject({
      schemeDark: "nord",
      wrap: false,
    });
    expect(JSON.parse(localStorage.getItem("vl.editor")!)).toMatchObject({
      schemeDark: "nord",
      wrap: false,
    });
    expect(
      q('[data-setting="schemeDark"] [data-value="nord"]').getAttribute(
        "aria-checked",
      ),
    ).toBe("true");
  });
});
