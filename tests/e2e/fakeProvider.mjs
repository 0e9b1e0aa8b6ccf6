// A small OpenAI-compatible chat server on 127.0.0.1 for the end-to-end tests. It answers a streamed
// chat with the sent text (between <text> and </text>) passed through `rewrite`, in small pieces. With
// `hold` it sends the first piece and then keeps the stream open until the client goes away, so that a
// test can cancel a stream that is sure to be running; `cancelled` counts the streams the client ended.
import { createServer } from "node:http";

export async function startFakeProvider({ rewrite = (t) => t, pieceMs = 20, pieces = 8, hold = false } = {}) {
  const requests = [];
  let cancelled = 0;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      requests.push({ method: req.method, url: req.url, body: body ? JSON.parse(body) : null });
      if (req.url.endsWith("/models")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ data: [{ id: "fake-model" }] }));
        return;
      }
      const user = JSON.parse(body).messages.find((m) => m.role === "user")?.content ?? "";
      const sent = /<text>\n([\s\S]*)\n<\/text>/.exec(user)?.[1] ?? user;
      const answer = rewrite(sent);
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const gone = new Promise((ok) => res.on("close", () => ok(!res.writableFinished)));
      gone.then((early) => early && cancelled++);
      const size = Math.max(1, Math.ceil(answer.length / pieces));
      for (let i = 0; i < answer.length; i += size) {
        if (res.destroyed) return;
        const chunk = { choices: [{ index: 0, delta: { content: answer.slice(i, i + size) } }] };
        res.write(`data: ${JSON.stringify(chunk)}\n\n`);
        // Held streams end by themselves after a while, should a test leave one open.
        if (hold && i === 0) {
          let timer;
          const expired = new Promise((r) => (timer = setTimeout(() => r(false), 30_000)));
          const early = await Promise.race([gone, expired]);
          // A pending timer would keep the test file's process alive for the rest of its 30 s.
          clearTimeout(timer);
          if (early) return;
        }
        await new Promise((r) => setTimeout(r, pieceMs));
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    get cancelled() {
      return cancelled;
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}
