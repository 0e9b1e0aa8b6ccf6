// A loopback stand-in for Google's token endpoint and Drive v3 over an in-memory application-data folder.
import { createHash, randomBytes } from "node:crypto";
import { createServer } from "node:http";

const b64url = (buf) => buf.toString("base64url");

export async function startFakeGoogle() {
  const files = new Map(); // id → { name, parents, text, modified }
  const log = []; // every request: { method, path, query, headers, body }
  const failures = []; // scripted answers: { method, path, status }, first match used once
  const grants = new Map(); // authorization code → PKCE challenge
  const tokens = { refresh: `r-${b64url(randomBytes(9))}`, access: `a-${b64url(randomBytes(9))}` };
  let modified = 0;

  const send = (res, status, body = "", type = "application/json") => {
    res.writeHead(status, { "Content-Type": type });
    res.end(typeof body === "string" ? body : JSON.stringify(body));
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const entry = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body };
      log.push(entry);
      const scripted = failures.findIndex((f) => f.method === req.method && url.pathname.startsWith(f.path));
      if (scripted >= 0) return send(res, failures.splice(scripted, 1)[0].status, "{}");
      const bearer = req.headers.authorization === `Bearer ${tokens.access}`;

      if (req.method === "POST" && url.pathname === "/token") {
        const form = new URLSearchParams(body);
        if (form.get("client_id") !== "test-client" || form.get("client_secret") !== "test-secret") {
          return send(res, 401, { error: "invalid_client" });
        }
        if (form.get("grant_type") === "authorization_code") {
          const challenge = grants.get(form.get("code"));
          const verifier = form.get("code_verifier") ?? "";
          if (!challenge || b64url(createHash("sha256").update(verifier).digest()) !== challenge) {
            return send(res, 400, { error: "invalid_grant" });
          }
          grants.delete(form.get("code"));
          const claims = b64url(Buffer.from(JSON.stringify({ email: "ada@example.org" })));
          return send(res, 200, {
            access_token: tokens.access,
            refresh_token: tokens.refresh,
            expires_in: 3600,
            id_token: `h.${claims}.s`,
          });
        }
        if (form.get("grant_type") === "refresh_token" && form.get("refresh_token") === tokens.refresh) {
          return send(res, 200, { access_token: tokens.access, expires_in: 3600 });
        }
        return send(res, 400, { error: "invalid_grant" });
      }
      if (req.method === "POST" && url.pathname === "/revoke") return send(res, 200, "{}");
      if (!bearer) return send(res, 401, "{}");

      if (req.method === "GET" && url.pathname === "/drive/v3/files") {
        const name = /name='([^']*)'/.exec(url.searchParams.get("q") ?? "")?.[1];
        const list = [...files.entries()]
          .filter(([, f]) => f.name === name && f.parents.includes("appDataFolder"))
          .sort((a, b) => b[1].modified - a[1].modified)
          .map(([id]) => ({ id }));
        return send(res, 200, { files: list.slice(0, 1) });
      }
      const one = /^\/drive\/v3\/files\/([^/]+)$/.exec(url.pathname);
      if (req.method === "GET" && one && url.searchParams.get("alt") === "media") {
        const f = files.get(one[1]);
        return f ? send(res, 200, f.text, "text/plain") : send(res, 404, "{}");
      }
      const upload = /^\/upload\/drive\/v3\/files\/([^/]+)$/.exec(url.pathname);
      if (req.method === "PATCH" && upload) {
        const f = files.get(upload[1]);
        if (!f) return send(res, 404, "{}");
        Object.assign(f, { text: body, modified: ++modified });
        return send(res, 200, { id: upload[1] });
      }
      if (req.method === "POST" && url.pathname === "/upload/drive/v3/files") {
        const boundary = /boundary=(\S+)/.exec(req.headers["content-type"] ?? "")?.[1];
        const parts = boundary ? body.split(`--${boundary}`) : [];
        if (parts.length !== 4 || parts[3] !== "--") return send(res, 400, "{}");
        const section = (p) => p.slice(p.indexOf("\r\n\r\n") + 4, -2);
        const meta = JSON.parse(section(parts[1]));
        const id = `f${files.size + 1}`;
        files.set(id, { name: meta.name, parents: meta.parents, text: section(parts[2]), modified: ++modified });
        return send(res, 200, { id });
      }
      send(res, 404, "{}");
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    files,
    log,
    failures,
    tokens,
    /** Plays the browser: Google's consent page sends the user back to the listener with a code. */
    async consent(authorizationUrl) {
      const url = new URL(authorizationUrl);
      const code = `c-${b64url(randomBytes(6))}`;
      grants.set(code, url.searchParams.get("code_challenge"));
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", code);
      back.searchParams.set("state", url.searchParams.get("state"));
      return (await fetch(back)).text();
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}
