// Injected into every page of the application's own assets before its scripts run. The run key stays in
// this closure; the page reaches the core only through the frozen object below.
(() => {
  "use strict";
  const KEY = "@RUN_KEY@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellicor;
  if (!handler || window.__VELLICOR_IPC__) return;

  const listeners = new Map(); // event name → Map(id → handler)
  let nextId = 1;

  async function invoke(cmd, args = {}) {
    const raw = await handler.postMessage(JSON.stringify({ key: KEY, cmd, args }));
    const ok = raw.charCodeAt(0) === 49; // "1" success, "0" failure
    const value = JSON.parse(raw.slice(1));
    if (ok) return value;
    throw value;
  }

  async function listen(event, fn) {
    let map = listeners.get(event);
    const first = !map;
    if (first) listeners.set(event, (map = new Map()));
    const id = nextId++;
    map.set(id, fn);
    if (first) {
      try {
        await invoke("plugin:event|listen", { event });
      } catch (e) {
        map.delete(id);
        if (map.size === 0) listeners.delete(event);
        throw e;
      }
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const m = listeners.get(event);
      if (!m) return;
      m.delete(id);
      if (m.size === 0) {
        listeners.delete(event);
        invoke("plugin:event|unlisten", { event }).catch(() => {});
      }
    };
  }

  function emit(event, payload) {
    const map = listeners.get(event);
    if (!map) return;
    for (const fn of [...map.values()]) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__VELLICOR_IPC__", {
    value: Object.freeze({ invoke, listen, emit }),
    writable: false,
    configurable: false,
  });

  // Native dialogs in place of the page's own alert and confirm.
  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: String(message ?? "") }).catch(() => {});
  };
  window.confirm = (message) =>
    invoke("plugin:dialog|message", { message: String(message ?? ""), buttons: "OkCancel" }).then(
      (answer) => answer === "Ok",
      () => false,
    );

  // Outside links open in the desktop's handler, not in the window.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    const url = new URL(a.href, location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
  });
})();
