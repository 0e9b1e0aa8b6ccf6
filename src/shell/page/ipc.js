// Injected into the top frame of every page of the application's own assets, in the page's own script
// world, before its scripts run. It holds neither the run key nor the message handler: those live in the
// channel's own world (channel.js), reached through a private message port that this script takes first.
(() => {
  "use strict";
  if (window.__VELLICOR_IPC__ || window.top !== window) return;

  const PORT_MESSAGE = "vellicor-channel-port";
  const listeners = new Map(); // event name → Map(id → handler)
  const calls = new Map(); // call id → { resolve, reject }
  let port = null;
  const waiting = []; // messages posted before the port arrived
  let nextId = 1;
  let nextCall = 1;

  // Registered before any page script can run, as a capturing listener, so this script sees the port
  // first and no later listener sees it at all.
  window.addEventListener(
    "message",
    (e) => {
      if (port || e.data !== PORT_MESSAGE || e.ports.length !== 1) return;
      e.stopImmediatePropagation();
      port = e.ports[0];
      port.onmessage = (m) => {
        const { id, raw } = m.data || {};
        const call = calls.get(id);
        if (!call) return;
        calls.delete(id);
        if (typeof raw !== "string" || raw.length === 0) {
          call.reject({ kind: "malformed", message: "malformed reply" });
          return;
        }
        let value;
        try {
          value = JSON.parse(raw.slice(1));
        } catch {
          call.reject({ kind: "malformed", message: "malformed reply" });
          return;
        }
        if (raw.charCodeAt(0) === 49) call.resolve(value); // "1" success, "0" failure
        else call.reject(value);
      };
      for (const message of waiting.splice(0)) port.postMessage(message);
    },
    true,
  );

  // Text crossing the channel is always well-formed, as a browser makes it when it encodes text: a lone
  // surrogate, which JSON.stringify writes as an escape the core cannot decode, becomes U+FFFD.
  // Escaped backslashes are matched first so that "\\ud800" (a backslash, then letters) stays as it is.
  function wellFormed(json) {
    if (!/\\ud[89a-f]/.test(json)) return json;
    return json.replace(/\\(\\|ud[89a-f][0-9a-f]{2})/g, (m, g) =>
      g === "\\" ? m : "\ufffd",
    );
  }

  // The message is made by `make`; a failure to make it is the call's.
  function send(make) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = wellFormed(make());
      } catch (e) {
        reject({ kind: "bad_argument", message: String(e && e.message ? e.message : e) });
        return;
      }
      const id = nextCall++;
      calls.set(id, { resolve, reject });
      const message = { id, text };
      if (port) port.postMessage(message);
      else waiting.push(message);
    });
  }

  function invoke(cmd, args = {}) {
    return send(() => JSON.stringify({ cmd: String(cmd), args }));
  }

  // The arguments as a ready JSON object text, made off the page's thread: a big one is not written again.
  function invokeJson(cmd, argsText) {
    return send(() => {
      if (typeof argsText !== "string" || !argsText.startsWith("{")) {
        throw new TypeError("the arguments are not the text of a JSON object");
      }
      return '{"cmd":' + JSON.stringify(String(cmd)) + ',"args":' + argsText + "}";
    });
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

  // Key events this document received, for the shell's close request: it says how many the web view was
  // given, and the page waits until they are all here. Counted before any page script can stop one.
  let keyEvents = 0;
  const countKey = (e) => {
    if (e.isTrusted) keyEvents++;
  };
  window.addEventListener("keydown", countKey, true);
  window.addEventListener("keyup", countKey, true);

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
    value: Object.freeze({ invoke, invokeJson, listen, emit, keyEvents: () => keyEvents }),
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
