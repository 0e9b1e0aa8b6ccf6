import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { newTab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { folderChain } from "../testing/deepTree";
import { useLangStore } from "../platform/texts";
import { ProjectTree } from "./ProjectTree";
import { DEFAULT_PITCH } from "./shownRange";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const VIEW = 600;
const CHAIN = 20_000;
let root: Root;
let scroller: HTMLDivElement;
let scrollTop = 0;

// jsdom lays nothing out: the scrolling box is 600 pixels high, and the list moves up as it scrolls.
function place(el: Element, top: () => number, height: number) {
  el.getBoundingClientRect = () =>
    ({ top: top(), bottom: top() + height }) as DOMRect;
}

function show() {
  act(() => root.render(<ProjectTree />));
  const list = scroller.querySelector(".tree-rows")!;
  place(list, () => -scrollTop, CHAIN * DEFAULT_PITCH);
  scrollTo(0);
  return list as HTMLElement;
}
function scrollTo(top: number) {
  scrollTop = top;
  act(() => {
    scroller.dispatchEvent(new Event("scroll"));
  });
}
const drawn = () =>
  [...scroller.querySelectorAll<HTMLElement>(".tree-row")].map(
    (row) => row.dataset.node,
  );

beforeEach(() => {
  useLangStore.setState({ lang: "en" });
  scroller = document.createElement("div");
  scroller.style.overflowY = "auto";
  place(scroller, () => 0, VIEW);
  document.body.append(scroller);
  root = createRoot(scroller);
});
afterEach(() => {
  act(() => root.unmount());
  scroller.remove();
});

describe(
  "a stored chain of 20,000 folders",
  { timeout: LARGE_INPUT_TIMEOUT },
  () => {
    beforeEach(() => {
      const tab = newTab({ title: "Deep" });
      useDocStore.setState({
        tabs: [tab],
        activeId: tab.id,
        nodes: folderChain(CHAIN),
      });
    });

    it("draws only the rows in view and a margin, at the top and at the very bottom", () => {
      const list = show();
      const top = drawn();
      expect(top[0]).toBe("root");
      expect(top.length).toBeLessThanOrEqual(80);

      scrollTo(CHAIN * DEFAULT_PITCH - VIEW);
      const bottom = drawn();
      expect(bottom.at(-1)).toBe(`f${CHAIN}`);
      expect(bottom.length).toBeLessThanOrEqual(80);
      // The rows not drawn keep their place, so the list is as high as with all of them.
      const padding =
        parseFloat(list.style.paddingTop) +
        parseFloat(list.style.paddingBottom);
      expect(padding).toBe((CHAIN + 1 - bottom.length) * DEFAULT_PITCH);
    });

    it("indents and names the deepest row, its tooltip the lowest 200 labels of its path", () => {
      show();
      scrollTo(CHAIN * DEFAULT_PITCH);
      const row = scroller.querySelector<HTMLElement>(
        `[data-node="f${CHAIN}"]`,
      )!;
      expect(row.style.paddingLeft).toBe(`${6 + 14 * CHAIN}px`);
      expect(row.title.split(" / ")).toHaveLength(200);
      expect(row.title.endsWith(`f${CHAIN - 1} / f${CHAIN}`)).toBe(true);
    });

    it("draws the same few rows when the chain is collapsed and opened again", () => {
      show();
      act(() => useDocStore.getState().toggleNode("f1"));
      expect(drawn()).toEqual(["root", "f1"]);
      act(() => useDocStore.getState().toggleNode("f1"));
      expect(drawn().length).toBeLessThanOrEqual(80);
    });
  },
);
