import { describe, expect, it } from "vitest";
import { ShellError } from "../platform/ipc";
import type { HttpInit } from "../platform/backend";
import {
  driveClient,
  GOOGLE_SCOPE,
  pkceChallenge,
  signInWithGoogle,
  type GoogleAccount,
  type GoogleConfig,
  type GoogleDeps,
} from "./google";

const config: GoogleConfig = {
  clientId: "client",
  clientSecret: "secret",
  authEndpoint: "https://auth.test/o/oauth2/v2/auth",
  tokenEndpoint: "https://oauth.test/token",
  revokeEndpoint: "https://oauth.test/revoke",
  filesEndpoint: "https://api.test/drive/v3/files",
  uploadEndpoint: "https://api.test/upload/drive/v3/files",
};

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string;
}
type Answer = { status: number; text?: string; json?: unknown };

/** A scripted Google: each request takes the next answer for its method and path. */
function fakeGoogle(
  script: Record<string, Answer[]>,
  extra: Partial<GoogleDeps> = {},
) {
  const sent: Sent[] = [];
  const opened: string[] = [];
  let counter = 0;
  const deps: GoogleDeps = {
    config: async () => config,
    http: async (url, init = {}) => {
      const method = init.method ?? "GET";
      sent.push({
        url,
        method,
        headers: Object.fromEntries(new Headers(init.headers ?? {}).entries()),
        body: init.body ?? "",
      });
      const key = `${method} ${new URL(url).pathname}`;
      const answer = script[key]?.shift();
      if (!answer) throw new Error(`unscripted ${key}`);
      return {
        status: answer.status,
        text: answer.text ?? JSON.stringify(answer.json ?? {}),
      };
    },
    openUrl: async (url) => void opened.push(url),
    start: async () => 4711,
    wait: async () => "the-code",
    random: (n) => Uint8Array.from({ length: n }, () => counter++ % 256),
    now: () => 1_000_000,
    ...extra,
  };
  return { deps, sent, opened };
}

const token = (json: Record<string, unknown>): Answer => ({
  status: 200,
  json,
});

describe("sign-in", () => {
  it("derives the S256 challenge of RFC 7636", async () => {
    expect(
      await pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
    ).toBe("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  });

  it("opens the consent page with the pairs in order and exchanges the code with the verifier", async () => {
    const g = fakeGoogle({
      "POST /token": [
        token({ refresh_token: "r1", access_token: "a1", expires_in: 120 }),
      ],
    });
    const account = await signInWithGoogle(g.deps);
    const url = new URL(g.opened[0]);
    expect([...url.searchParams.keys()]).toEqual([
      "client_id",
      "redirect_uri",
      "response_type",
      "scope",
      "code_challenge",
      "code_challenge_method",
      "state",
      "access_type",
      "prompt",
    ]);
    expect(url.searchParams.get("redirect_uri")).toBe("http://127.0.0.1:4711");
    expect(url.searchParams.get("scope")).toBe(GOOGLE_SCOPE);
    const form = new URLSearchParams(g.sent[0].body);
    expect(form.get("code")).toBe("the-code");
    expect(form.get("grant_type")).toBe("authorization_code");
    expect(await pkceChallenge(form.get("code_verifier")!)).toBe(
      url.searchParams.get("code_challenge"),
    );
    expect(form.get("code_verifier")).toHaveLength(64);
    expect(account).toEqual({
      refresh: "r1",
      access: "a1",
      exp: 1_000_000 + 120_000,
    });
  });

  it.each([
    [
      "no expires_in: one hour",
      { refresh_token: "r", access_token: "a" },
      1_000_000 + 3_600_000,
    ],
    [
      "zero expires_in: one hour",
      { refresh_token: "r", access_token: "a", expires_in: 0 },
      1_000_000 + 3_600_000,
    ],
  ])("%s", async (_name, answer, exp) => {
    const g = fakeGoogle({ "POST /token": [token(answer)] });
    expect((await signInWithGoogle(g.deps)).exp).toBe(exp);
  });

  it("reads the e-mail from the ID token", async () => {
    const claims = btoa(JSON.stringify({ email: "ada@example.org" })).replace(
      /=+$/,
      "",
    );
    const g = fakeGoogle({
      "POST /token": [
        token({
          refresh_token: "r",
          access_token: "a",
          id_token: `h.${claims}.s`,
        }),
      ],
    });
    expect((await signInWithGoogle(g.deps)).email).toBe("ada@example.org");
  });

  it.each<[string, Record<string, Answer[]>, Partial<GoogleDeps>, string]>([
    [
      "no refresh token",
      { "POST /token": [token({ access_token: "a" })] },
      {},
      "auth",
    ],
    [
      "token endpoint refuses",
      { "POST /token": [{ status: 400 }] },
      {},
      "auth",
    ],
    // Decided by the failure's kind; the messages are ones the page has never seen.
    ["user denied", {}, { wait: () => Promise.reject(new ShellError("denied", "timeout")) }, "denied"],
    ["state mismatch", {}, { wait: () => Promise.reject(new ShellError("state", "denied")) }, "state"],
    [
      "browser closed",
      {},
      { wait: () => Promise.reject(new ShellError("timeout", "Zeit abgelaufen")) },
      "timeout",
    ],
    ["listener failed", {}, { wait: () => Promise.reject(new ShellError("io", "state")) }, "net"],
    ["plain text", {}, { wait: () => Promise.reject("denied") }, "net"],
    [
      "no client id",
      {},
      { config: async () => ({ ...config, clientId: "" }) },
      "config",
    ],
  ])("fails on %s", async (_name, script, extra, code) => {
    const g = fakeGoogle(script, extra);
    await expect(signInWithGoogle(g.deps)).rejects.toMatchObject({ code });
  });
});

describe("Drive client", () => {
  const fresh: GoogleAccount = {
    refresh: "r",
    access: "old",
    exp: 1_000_000 + 61_000,
  };
  const listed = (id: string): Answer => ({
    status: 200,
    json: { files: [{ id }] },
  });

  function client(script: Record<string, Answer[]>, account = fresh) {
    const g = fakeGoogle(script);
    const stored: GoogleAccount[] = [];
    const drive = driveClient(
      account,
      async (a) => void stored.push(a),
      "vellicor.vlsync",
      g.deps,
    );
    const bearers = () =>
      g.sent
        .filter((s) => s.headers.authorization)
        .map((s) => s.headers.authorization);
    return { ...g, drive, stored, bearers };
  }

  it("uses a token 61 s from expiry and refreshes one 59 s from it", async () => {
    const late = client({
      "GET /drive/v3/files": [listed("f")],
      "GET /drive/v3/files/f": [{ status: 200, text: "T" }],
    });
    expect(await late.drive.read()).toBe("T");
    expect(late.bearers()).toEqual(["Bearer old", "Bearer old"]);

    const soon = client(
      {
        "POST /token": [token({ access_token: "new", expires_in: 3600 })],
        "GET /drive/v3/files": [listed("f")],
        "GET /drive/v3/files/f": [{ status: 200, text: "T" }],
      },
      { ...fresh, exp: 1_000_000 + 59_000 },
    );
    await soon.drive.read();
    expect(soon.bearers()).toEqual(["Bearer new", "Bearer new"]);
    expect(soon.stored).toEqual([
      { refresh: "r", access: "new", exp: 1_000_000 + 3_600_000 },
    ]);
  });

  it.each<[string, Answer[], Answer[], string | null, number]>([
    [
      "401 then 200 after a refresh",
      [{ status: 401 }, listed("f")],
      [token({ access_token: "n" })],
      "ok",
      1,
    ],
    [
      "401 twice",
      [{ status: 401 }, { status: 401 }],
      [token({ access_token: "n" })],
      null,
      1,
    ],
    ["403 at once", [{ status: 403 }], [], null, 0],
    ["refresh refused", [{ status: 401 }], [{ status: 400 }], null, 1],
  ])("%s", async (_name, listing, refreshes, outcome, refreshCount) => {
    const c = client({
      "GET /drive/v3/files": listing,
      "GET /drive/v3/files/f": [{ status: 200, text: "ok" }],
      "POST /token": refreshes,
    });
    if (outcome === null)
      await expect(c.drive.read()).rejects.toMatchObject({ code: "auth" });
    else expect(await c.drive.read()).toBe(outcome);
    expect(c.sent.filter((s) => s.url.endsWith("/token"))).toHaveLength(
      refreshCount,
    );
  });

  it("answers null for a vanished file and then creates a new one with the exact multipart body", async () => {
    const c = client({
      "GET /drive/v3/files": [listed("gone")],
      "GET /drive/v3/files/gone": [{ status: 404 }],
      "POST /upload/drive/v3/files": [{ status: 200, json: { id: "made" } }],
      "PATCH /upload/drive/v3/files/made": [{ status: 200 }],
    });
    expect(await c.drive.read()).toBeNull();
    // The search after the 404 finds nothing: the cached id was forgotten.
    c.deps.http = ((orig) => async (url: string, init?: HttpInit) =>
      url.includes("spaces=appDataFolder")
        ? { status: 200, text: '{"files":[]}' }
        : orig(url, init))(c.deps.http);
    await c.drive.write("SEALED");
    const create = c.sent.find(
      (s) => s.method === "POST" && s.url.includes("upload"),
    )!;
    const boundary = "vlAAECAwQFBgcICQoL";
    expect(create.url).toBe(
      `${config.uploadEndpoint}?uploadType=multipart&fields=id`,
    );
    expect(create.headers["content-type"]).toBe(
      `multipart/related; boundary=${boundary}`,
    );
    expect(create.body).toBe(
      `--${boundary}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n` +
        `{"name":"vellicor.vlsync","parents":["appDataFolder"]}\r\n` +
        `--${boundary}\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nSEALED\r\n--${boundary}--`,
    );
    await c.drive.write("AGAIN");
    const patch = c.sent.at(-1)!;
    expect([patch.method, patch.url, patch.body]).toEqual([
      "PATCH",
      `${config.uploadEndpoint}/made?uploadType=media`,
      "AGAIN",
    ]);
  });

  it("asks for the newest file of the name in the application-data folder", async () => {
    const c = client({
      "GET /drive/v3/files": [{ status: 200, json: { files: [] } }],
    });
    expect(await c.drive.read()).toBeNull();
    expect(c.sent[0].url).toBe(
      `${config.filesEndpoint}?spaces=appDataFolder&q=${encodeURIComponent("name='vellicor.vlsync' and trashed=false")}` +
        "&orderBy=modifiedTime%20desc&pageSize=1&fields=files(id)",
    );
  });

  it("revokes with the token in a form body and never fails", async () => {
    const c = client({ "POST /revoke": [{ status: 500 }] });
    await c.drive.revoke();
    expect(c.sent[0].url).toBe(config.revokeEndpoint);
    expect(c.sent[0].body).toBe("token=r");
    await expect(client({}).drive.revoke()).resolves.toBeUndefined();
  });
});
