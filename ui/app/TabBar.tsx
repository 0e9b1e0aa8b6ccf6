import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useDocStore } from "../documents/store";
import { isOpenTab, shownTitle } from "../documents/model";
import { nodePath } from "../library/tree";
import { useTranslate } from "../platform/texts";
import { promptForName } from "../platform/pageDialogs";

export function TabBar() {
  const t = useTranslate();
  const tabs = useDocStore((s) => s.tabs);
  const nodes = useDocStore((s) => s.nodes);
  const activeId = useDocStore((s) => s.activeId);
  const { setActive, updateTab, closeTab, addTab } = useDocStore.getState();
  const list = useRef<HTMLDivElement>(null);
  const open = tabs.filter(isOpenTab);

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0 || e.shiftKey) return;
      element.scrollLeft += e.deltaY;
      e.preventDefault();
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  useEffect(() => {
    list.current
      ?.querySelector(".tab.active")
      ?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [activeId, open.length]);

  const rename = async (id: string, title: string) => {
    const name = await promptForName(t("tabs.renamePrompt"), title);
    if (name !== null) updateTab(id, { title: name });
  };

  return (
    <div className="tab-list-wrap">
      <div className="tab-list" ref={list} role="tablist">
        {open.map((tab) => (
          <div
            key={tab.id}
            className={tab.id === activeId ? "tab active" : "tab"}
            role="tab"
            aria-selected={tab.id === activeId}
            data-tab={tab.id}
            title={
              tab.nodeId !== undefined
                ? nodePath(nodes, tabs, tab.nodeId).join(" / ")
                : undefined
            }
            onClick={() => setActive(tab.id)}
            onDoubleClick={() => void rename(tab.id, shownTitle(tab.title))}
          >
            <span className="tab-label">{shownTitle(tab.title)}</span>
            <button
              className="icon"
              aria-label={t("common.close")}
              onClick={(e) => {
                e.stopPropagation();
                closeTab(tab.id);
              }}
              onDoubleClick={(e) => e.stopPropagation()}
            >
              ×
            </button>
          </div>
        ))}
        <button
          className="icon add"
          title={t("tabs.new")}
          onClick={() => addTab()}
        >
          +
        </button>
      </div>
      <TabScrollBar
        list={list}
        watch={open.map((tab) => shownTitle(tab.title)).join("|")}
      />
    </div>
  );
}

interface Thumb {
  shown: boolean;
  left: number;
  width: number;
}

const MIN_THUMB = 28;

function measure(el: HTMLElement) {
  const range = el.scrollWidth - el.clientWidth;
  const width = Math.max(
    MIN_THUMB,
    (el.clientWidth * el.clientWidth) / el.scrollWidth,
  );
  const left =
    range > 0 ? ((el.clientWidth - width) * el.scrollLeft) / range : 0;
  return { range, width, left };
}

export function TabScrollBar({
  list,
  watch,
}: {
  list: React.RefObject<HTMLDivElement | null>;
  watch: string;
}) {
  const [thumb, setThumb] = useState<Thumb>({
    shown: false,
    left: 0,
    width: 0,
  });
  const update = useRef<() => void>(() => {});

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    update.current = () => {
      const { range, width, left } = measure(el);
      setThumb((old) => {
        if (range <= 1)
          return old.shown ? { shown: false, left: 0, width: 0 } : old;
        if (
          old.shown &&
          Math.abs(old.left - left) < 0.5 &&
          Math.abs(old.width - width) < 0.5
        ) {
          return old;
        }
        return { shown: true, left, width };
      });
    };
    const run = () => update.current();
    run();
    el.addEventListener("scroll", run, { passive: true });
    window.addEventListener("resize", run);
    const observer =
      typeof ResizeObserver === "function" ? new ResizeObserver(run) : null;
    observer?.observe(el);
    return () => {
      el.removeEventListener("scroll", run);
      window.removeEventListener("resize", run);
      observer?.disconnect();
    };
  }, [list]);

  useEffect(() => {
    const frame = requestAnimationFrame(() => update.current());
    return () => cancelAnimationFrame(frame);
  }, [watch]);

  const jump = (e: React.PointerEvent<HTMLDivElement>) => {
    const el = list.current;
    if (!el || e.target !== e.currentTarget) return;
    const { range, width } = measure(el);
    const track = e.currentTarget.getBoundingClientRect();
    el.scrollLeft =
      ((e.clientX - track.left - width / 2) /
        Math.max(1, el.clientWidth - width)) *
      range;
  };

  const drag = (e: React.PointerEvent<HTMLDivElement>) => {
    const el = list.current;
    if (!el) return;
    e.preventDefault();
    e.stopPropagation();
    const target = e.currentTarget;
    target.setPointerCapture?.(e.pointerId);
    const startX = e.clientX;
    const startScroll = el.scrollLeft;
    const move = (ev: PointerEvent) => {
      const { range, width } = measure(el);
      el.scrollLeft =
        startScroll +
        ((ev.clientX - startX) * range) / Math.max(1, el.clientWidth - width);
    };
    const end = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", end);
      target.removeEventListener("pointercancel", end);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", end);
    target.addEventListener("pointercancel", end);
  };

  return (
    <div
      className={thumb.shown ? "tab-scroll on" : "tab-scroll"}
      aria-hidden="true"
      onPointerDown={jump}
    >
      {thumb.shown && (
        <div
          className="tab-scroll-thumb"
          style={{ left: thumb.left, width: thumb.width }}
          onPointerDown={drag}
        />
      )}
    </div>
  );
}
