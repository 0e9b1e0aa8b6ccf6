// Injected into the top frame of every page of the application's own assets, in the channel's own script
// world: page scripts and frames can reach neither the run key nor the message handler. The page's world
// gets one end of a private message port (see ipc.js) and talks to the core only through it.
(() => {
  "use strict";
  const KEY = "@RUN_KEY@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellicor;
  if (!handler || window.top !== window) return;

  const PREFIX = '{"cmd":';
  const channel = new MessageChannel();
  channel.port1.onmessage = async (m) => {
    const { id, text } = m.data || {};
    if (typeof text !== "string" || !text.startsWith(PREFIX)) {
      channel.port1.postMessage({ id, raw: '0"malformed message"' });
      return;
    }
    let raw;
    try {
      raw = await handler.postMessage('{"key":"' + KEY + '",' + text.slice(1));
    } catch (e) {
      raw = "0" + JSON.stringify(String(e && e.message ? e.message : e));
    }
    channel.port1.postMessage({ id, raw });
  };
  window.postMessage("vellicor-channel-port", "*", [channel.port2]);
})();
