import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TreeTopBar } from "../library/ProjectTree";
import { useLangStore } from "../platform/texts";
import { NamePromptDialog } from "./NamePromptDialog";
import { TIP_DELAY_MS, TooltipHost } from "./TooltipHost";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const tip = () =>
  document.querySelector<HTMLElement>("[data-tooltip]")?.textContent ?? null;
const q = <T extends Element = HTMLElement>(css: string) =>
  host.querySelector<T>(css)!;

// What the web view sends as the pointer moves onto an element: the page's handlers run before the
// view looks for a title to draw.
function pointTo(el: Element, x = 10, y = 10) {
  act(() => {
    el.dispatchEvent(
      new MouseEvent("mouseover", { bubbles: true, clientX: x, clientY: y }),
    );
    el.dispatchEvent(
      new MouseEvent("mousemove", { bubbles: true, clientX: x, clientY: y }),
    );
  });
}
const rest = (ms = TIP_DELAY_MS) =>
  act(() => {
    vi.advanceTimersByTime(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
  useLangStore.setState({ lang: "en" });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <>
        <TreeTopBar />
        <NamePromptDialog />
        <div className="tree-row" title="Launch / Drafts">
          <span className="tname">Drafts</span>
          <button data-act="rename" title="Rename">
            ✎
          </button>
        </div>
        <input data-field="" />
        <div className="cm-content">
          <span className="img-line" title="Text from the original image">
            x
          </span>
        </div>
        <TooltipHost />
      </>,
    ),
  );
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe("TooltipHost", () => {
  it("draws a button's tooltip itself after a rest, and gives the title back when the pointer leaves", () => {
    const button = q('[data-act="newProject"]');
    pointTo(button);
    // While the pointer is over it the button has no title for the web view to draw.
    expect(button.hasAttribute("title")).toBe(false);
    rest(TIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    rest(1);
    expect(tip()).toBe("Create a new project");

    pointTo(q(".tname"));
    expect(tip()).toBeNull();
    expect(button.getAttribute("title")).toBe("Create a new project");
  });

  it("takes the tooltip away when its button opens the name dialog, and brings none back over it", async () => {
    const button = q('[data-act="newProject"]');
    pointTo(button);
    rest();
    expect(tip()).toBe("Create a new project");
    await act(async () => {
      button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
      button.click();
      await Promise.resolve();
    });
    expect(q(".name-prompt")).not.toBeNull();
    expect(tip()).toBeNull();
    // The pointer still rests where it was, then moves onto the dialog's backdrop.
    pointTo(button);
    rest(10 * TIP_DELAY_MS);
    expect(tip()).toBeNull();
    pointTo(q(".overlay"));
    rest(10 * TIP_DELAY_MS);
    expect(tip()).toBeNull();
    expect(button.getAttribute("title")).toBe("Create a new project");
  });

  it.each([
    [
      "a press",
      () =>
        document.body.dispatchEvent(
          new MouseEvent("mousedown", { bubbles: true }),
        ),
    ],
    [
      "a key",
      () =>
        document.body.dispatchEvent(
          new KeyboardEvent("keydown", { bubbles: true, key: "Enter" }),
        ),
    ],
    [
      "the wheel",
      () =>
        document.body.dispatchEvent(new WheelEvent("wheel", { bubbles: true })),
    ],
    [
      "a field elsewhere taking the focus",
      () => {
        const field = q<HTMLInputElement>("[data-field]");
        field.blur();
        field.focus();
      },
    ],
    [
      "the window losing the focus",
      () => window.dispatchEvent(new Event("blur")),
    ],
    [
      "the pointer leaving the window",
      () =>
        q(".tname").dispatchEvent(
          new MouseEvent("mouseout", { bubbles: true, relatedTarget: null }),
        ),
    ],
  ])("hides a shown or a due tooltip on %s", (_, end) => {
    const button = q('[data-act="newProject"]');
    pointTo(button);
    rest();
    act(end);
    expect(tip()).toBeNull();
    pointTo(q('[data-act="importProject"]'));
    act(end);
    rest(10 * TIP_DELAY_MS);
    expect(tip()).toBeNull();
  });

  it("shows none while a drag passes over titled elements", () => {
    const drag = (el: Element) =>
      act(() => {
        el.dispatchEvent(
          new MouseEvent("mousemove", { bubbles: true, buttons: 1 }),
        );
      });
    drag(q('[data-act="newProject"]'));
    rest();
    drag(q(".tname"));
    rest();
    expect(tip()).toBeNull();
  });

  it("shows the innermost title of nested ones and holds all of them while the pointer is inside", () => {
    const rename = q('[data-act="rename"]');
    pointTo(rename);
    rest();
    expect(tip()).toBe("Rename");
    expect([
      rename.hasAttribute("title"),
      q(".tree-row").hasAttribute("title"),
    ]).toEqual([false, false]);

    pointTo(q(".tname"));
    expect(rename.getAttribute("title")).toBe("Rename");
    rest();
    expect(tip()).toBe("Launch / Drafts");
  });

  it("leaves the titles inside the editor's text to the editor", () => {
    const line = q(".img-line");
    pointTo(line);
    rest();
    expect(line.getAttribute("title")).toBe("Text from the original image");
    expect(tip()).toBeNull();
  });
});
