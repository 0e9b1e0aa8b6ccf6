// A small OpenAI-compatible chat server on 127.0.0.1 for the end-to-end tests. It answers a streamed
// chat with the sent text (between <text> and </text>) passed through `rewrite`, in small pieces.
import { createServer } from "node:http";

export async function startFakeProvider({ rewrite = (t) => t, pieceMs = 20, pieces = 8 } = {}) {
  const requests = [];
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
      const size = Math.max(1, Math.ceil(answer.length / pieces));
      for (let i = 0; i < answer.length; i += size) {
        if (res.destroyed) return;
        const chunk = { choices: [{ index: 0, delta: { content: answer.slice(i, i + size) } }] };
        res.write(`data: ${JSON.stringify(chunk)}\n\n`);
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
    close: () => new Promise((ok) => server.close(ok)),
  };
}
