import { useEffect, useLayoutEffect, useRef, useState } from "react";

/** How long the pointer rests on an element before its tooltip shows. */
export const TIP_DELAY_MS = 500;

interface Tip {
  text: string;
  x: number;
  y: number;
}

// The web view draws a `title` as a tooltip of the window and takes it away only when the pointer moves
// to another element, so one stays over a dialog its button just opened. While the pointer is over an
// element, the titles of it and its ancestors wait here instead, and the page draws the tooltip itself,
// which it can take away on a press, a key, a focus moving elsewhere or the pointer leaving.
// The editor's text is left alone: its view redraws attributes it did not set.
const HIDE_ON = ["mousedown", "keydown", "wheel", "focusin"] as const;
const held = new Map<Element, string>();

function titledChain(target: EventTarget | null): Element[] {
  const chain: Element[] = [];
  let el = target instanceof Element ? target : null;
  if (el?.closest(".cm-content")) return chain;
  for (; el; el = el.parentElement) {
    if (el.hasAttribute("title") || held.has(el)) chain.push(el);
  }
  return chain;
}

/** Takes the titles of the chain into `held` (a title set anew since wins) and gives back the others. */
function hold(chain: Element[]) {
  for (const [el, text] of held) {
    if (chain.includes(el)) continue;
    held.delete(el);
    if (!el.hasAttribute("title")) el.setAttribute("title", text);
  }
  for (const el of chain) {
    const title = el.getAttribute("title");
    if (title === null) continue;
    held.set(el, title);
    el.removeAttribute("title");
  }
}

export function TooltipHost() {
  const [tip, setTip] = useState<Tip | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The element whose tooltip is due or shown. A press hides it and keeps it the owner, so it comes
    // back only when the pointer has been on another element.
    let owner: Element | null = null;
    const hide = () => {
      clearTimeout(timer);
      timer = undefined;
      setTip(null);
    };
    const onMove = (e: MouseEvent) => {
      const chain = titledChain(e.target);
      hold(chain);
      const next = chain[0] ?? null;
      if (next === owner) return;
      owner = next;
      hide();
      // None while a button is held: a drag passes over the rows it does not mean.
      if (!next || e.buttons !== 0) return;
      const { clientX: x, clientY: y } = e;
      timer = setTimeout(() => {
        timer = undefined;
        const text = held.get(next);
        if (next.isConnected && text) setTip({ text, x, y });
      }, TIP_DELAY_MS);
    };
    const onLeave = (e: MouseEvent) => {
      if (e.relatedTarget) return;
      hold([]);
      owner = null;
      hide();
    };
    const opts = { capture: true, passive: true };
    document.addEventListener("mousemove", onMove, opts);
    // A dialog a button opens takes the focus; a key or a press may open one.
    for (const type of HIDE_ON) document.addEventListener(type, hide, opts);
    document.addEventListener("mouseout", onLeave, opts);
    window.addEventListener("blur", hide);
    return () => {
      document.removeEventListener("mousemove", onMove, opts);
      for (const type of HIDE_ON)
        document.removeEventListener(type, hide, opts);
      document.removeEventListener("mouseout", onLeave, opts);
      window.removeEventListener("blur", hide);
      clearTimeout(timer);
      hold([]);
    };
  }, []);

  // Below the pointer, kept inside the window; above it when there is no room below.
  useLayoutEffect(() => {
    const el = box.current;
    if (!tip || !el) return;
    const { width, height } = el.getBoundingClientRect();
    const left = Math.max(4, Math.min(tip.x, window.innerWidth - width - 4));
    const below = tip.y + 20;
    const top =
      below + height > window.innerHeight - 4
        ? Math.max(4, tip.y - height - 8)
        : below;
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }, [tip]);

  if (!tip) return null;
  return (
    <div ref={box} className="tooltip" role="tooltip" data-tooltip="">
      {tip.text}
    </div>
  );
}
