// Page script for the key benchmarks: afterFrame(t0, record) calls record(t0, now) in the first task
// after the next frame. The port is closed once it has answered: ports left open stay alive with their
// listener and make every later message, and so every later key, slower.
export const FRAME_PROBE = `
const afterFrame = (t0, record) => requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    record(t0, performance.now());
    ch.port1.close();
  };
  ch.port2.postMessage(0);
});`;
