import { backend, type HttpInit } from "../platform/backend";
import { failureKind, invoke } from "../platform/ipc";
import { toBase64Url } from "./syncFile";

export type GoogleFailure =
  "config" | "denied" | "state" | "timeout" | "net" | "auth";

export interface GoogleAccount {
  refresh: string;
  access: string;
  exp: number;
  email?: string;
}

export interface GoogleConfig {
  clientId: string;
  clientSecret: string;
  authEndpoint: string;
  tokenEndpoint: string;
  revokeEndpoint: string;
  filesEndpoint: string;
  uploadEndpoint: string;
}

export const GOOGLE_SCOPE =
  "openid email https://www.googleapis.com/auth/drive.appdata";
const REFRESH_MARGIN_MS = 60_000;
const DEFAULT_LIFETIME_S = 3600;

/** What the client needs of the outside; the tests hand in their own. */
export interface GoogleDeps {
  config: () => Promise<GoogleConfig>;
  http: typeof backend.http;
  openUrl: (url: string) => Promise<void>;
  start: () => Promise<number>;
  wait: (state: string) => Promise<string>;
  random: (n: number) => Uint8Array<ArrayBuffer>;
  now: () => number;
}

let configRun: Promise<GoogleConfig> | null = null;

export const googleDeps: GoogleDeps = {
  config: () =>
    (configRun ??= invoke<GoogleConfig>("google_auth_config").catch((e) => {
      configRun = null;
      throw e;
    })),
  http: backend.http,
  openUrl: backend.openUrl,
  start: backend.googleStart,
  wait: backend.googleWait,
  random: (n) => crypto.getRandomValues(new Uint8Array(n)),
  now: () => Date.now(),
};

export class GoogleError extends Error {
  constructor(readonly code: GoogleFailure) {
    super(code);
  }
}

export async function isGoogleConfigured(deps = googleDeps): Promise<boolean> {
  try {
    return (await deps.config()).clientId !== "";
  } catch {
    return false;
  }
}

export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest(
    "SHA-256",
    new TextEncoder().encode(verifier),
  );
  return toBase64Url(new Uint8Array(digest));
}

export function authorizationUrl(
  config: GoogleConfig,
  redirect: string,
  challenge: string,
  state: string,
): string {
  const pairs: Array<[string, string]> = [
    ["client_id", config.clientId],
    ["redirect_uri", redirect],
    ["response_type", "code"],
    ["scope", GOOGLE_SCOPE],
    ["code_challenge", challenge],
    ["code_challenge_method", "S256"],
    ["state", state],
    ["access_type", "offline"],
    ["prompt", "consent"],
  ];
  return `${config.authEndpoint}?${formBody(pairs)}`;
}

function formBody(pairs: Array<[string, string]>): string {
  return pairs
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
    .join("&");
}

async function formPost(
  deps: GoogleDeps,
  url: string,
  pairs: Array<[string, string]>,
): Promise<{ status: number; body: Record<string, unknown> }> {
  let answer;
  try {
    answer = await deps.http(url, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: formBody(pairs),
    });
  } catch {
    throw new GoogleError("net");
  }
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(answer.text);
    if (typeof parsed === "object" && parsed !== null)
      body = parsed as Record<string, unknown>;
  } catch {
    /* an empty object */
  }
  return { status: answer.status, body };
}

function expiry(deps: GoogleDeps, expiresIn: unknown): number {
  const seconds =
    typeof expiresIn === "number" &&
    Number.isFinite(expiresIn) &&
    expiresIn !== 0
      ? expiresIn
      : DEFAULT_LIFETIME_S;
  return deps.now() + seconds * 1000;
}

function emailOf(idToken: unknown): string | undefined {
  try {
    if (typeof idToken !== "string") return undefined;
    const part = idToken.split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
    const binary = atob(part + "=".repeat((4 - (part.length % 4)) % 4));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const claims: unknown = JSON.parse(
      new TextDecoder("utf-8", { fatal: true }).decode(bytes),
    );
    if (typeof claims !== "object" || claims === null || !("email" in claims))
      return undefined;
    return typeof claims.email === "string" ? claims.email : undefined;
  } catch {
    return undefined;
  }
}

export async function signInWithGoogle(
  deps = googleDeps,
): Promise<GoogleAccount> {
  let config: GoogleConfig;
  try {
    config = await deps.config();
  } catch {
    throw new GoogleError("config");
  }
  if (config.clientId === "") throw new GoogleError("config");
  const verifier = toBase64Url(deps.random(48));
  const state = toBase64Url(deps.random(16));
  const challenge = await pkceChallenge(verifier);
  let port: number;
  try {
    port = await deps.start();
  } catch {
    throw new GoogleError("net");
  }
  const redirect = `http://127.0.0.1:${port}`;
  try {
    await deps.openUrl(authorizationUrl(config, redirect, challenge, state));
  } catch {
    throw new GoogleError("net");
  }
  let code: string;
  try {
    code = await deps.wait(state);
  } catch (e) {
    const kind = failureKind(e);
    throw new GoogleError(
      kind === "denied" || kind === "state" || kind === "timeout"
        ? kind
        : "net",
    );
  }
  const { status, body } = await formPost(deps, config.tokenEndpoint, [
    ["code", code],
    ["client_id", config.clientId],
    ["client_secret", config.clientSecret],
    ["redirect_uri", redirect],
    ["grant_type", "authorization_code"],
    ["code_verifier", verifier],
  ]);
  if (status !== 200 || typeof body.refresh_token !== "string")
    throw new GoogleError("auth");
  const account: GoogleAccount = {
    refresh: body.refresh_token,
    access: String(body.access_token),
    exp: expiry(deps, body.expires_in),
  };
  const email = emailOf(body.id_token);
  if (email !== undefined) account.email = email;
  return account;
}

export interface DriveClient {
  email: string | undefined;
  read: () => Promise<string | null>;
  write: (text: string) => Promise<void>;
  revoke: () => Promise<void>;
}

/** The multipart body that creates the file in the application-data folder. */
export function multipartBody(
  boundary: string,
  name: string,
  text: string,
): string {
  const meta = JSON.stringify({ name, parents: ["appDataFolder"] });
  return [
    `--${boundary}`,
    "Content-Type: application/json; charset=UTF-8",
    "",
    meta,
    `--${boundary}`,
    "Content-Type: text/plain; charset=UTF-8",
    "",
    text,
    `--${boundary}--`,
  ].join("\r\n");
}

/** The sync file in Drive's application-data folder, with the account's tokens kept fresh. */
class DriveFile implements DriveClient {
  readonly email: string | undefined;
  private fileId: string | null = null;

  constructor(
    private account: GoogleAccount,
    private readonly store: (account: GoogleAccount) => Promise<void>,
    private readonly fileName: string,
    private readonly deps: GoogleDeps,
  ) {
    this.email = account.email;
  }

  private async token(force: boolean): Promise<string> {
    const { account, deps } = this;
    if (
      !force &&
      account.access &&
      account.exp - deps.now() > REFRESH_MARGIN_MS
    )
      return account.access;
    const config = await deps.config().catch(() => {
      throw new GoogleError("net");
    });
    const { status, body } = await formPost(deps, config.tokenEndpoint, [
      ["client_id", config.clientId],
      ["client_secret", config.clientSecret],
      ["refresh_token", account.refresh],
      ["grant_type", "refresh_token"],
    ]);
    if (status === 400 || status === 401) throw new GoogleError("auth");
    if (status !== 200 || typeof body.access_token !== "string")
      throw new GoogleError("net");
    this.account = {
      ...account,
      access: body.access_token,
      exp: expiry(deps, body.expires_in),
    };
    await this.store(this.account);
    return this.account.access;
  }

  private async authorised(url: string, init: HttpInit = {}) {
    const attempt = async (force: boolean) => {
      const bearer = await this.token(force);
      const headers = new Headers(init.headers ?? {});
      headers.set("Authorization", `Bearer ${bearer}`);
      try {
        return await this.deps.http(url, { ...init, headers });
      } catch {
        throw new GoogleError("net");
      }
    };
    let answer = await attempt(false);
    if (answer.status === 401) answer = await attempt(true);
    if (answer.status === 401 || answer.status === 403)
      throw new GoogleError("auth");
    return answer;
  }

  private async find(): Promise<string | null> {
    if (this.fileId !== null) return this.fileId;
    const config = await this.deps.config();
    const search = encodeURIComponent(
      `name='${this.fileName}' and trashed=false`,
    );
    const answer = await this.authorised(
      `${config.filesEndpoint}?spaces=appDataFolder&q=${search}&orderBy=modifiedTime%20desc&pageSize=1&fields=files(id)`,
    );
    if (answer.status !== 200) throw new GoogleError("net");
    try {
      const files = (
        JSON.parse(answer.text) as { files?: Array<{ id?: unknown }> }
      ).files;
      const id = files?.[0]?.id;
      this.fileId = typeof id === "string" ? id : null;
    } catch {
      throw new GoogleError("net");
    }
    return this.fileId;
  }

  async read(): Promise<string | null> {
    const id = await this.find();
    if (id === null) return null;
    const config = await this.deps.config();
    const answer = await this.authorised(
      `${config.filesEndpoint}/${id}?alt=media`,
    );
    if (answer.status === 404) {
      this.fileId = null;
      return null;
    }
    if (answer.status !== 200) throw new GoogleError("net");
    return answer.text;
  }

  async write(text: string): Promise<void> {
    const config = await this.deps.config();
    const id = await this.find();
    if (id !== null) {
      const answer = await this.authorised(
        `${config.uploadEndpoint}/${id}?uploadType=media`,
        {
          method: "PATCH",
          headers: { "Content-Type": "text/plain; charset=UTF-8" },
          body: text,
        },
      );
      if (answer.status === 200) return;
      if (answer.status !== 404) throw new GoogleError("net");
      this.fileId = null;
    }
    const boundary = `vl${toBase64Url(this.deps.random(12))}`;
    const answer = await this.authorised(
      `${config.uploadEndpoint}?uploadType=multipart&fields=id`,
      {
        method: "POST",
        headers: {
          "Content-Type": `multipart/related; boundary=${boundary}`,
        },
        body: multipartBody(boundary, this.fileName, text),
      },
    );
    if (answer.status !== 200) throw new GoogleError("net");
    try {
      const created = JSON.parse(answer.text) as { id?: unknown };
      if (typeof created.id === "string") this.fileId = created.id;
    } catch {
      /* found again by name next time */
    }
  }

  // The token goes in a form body: addresses end up in server and proxy logs.
  async revoke(): Promise<void> {
    try {
      const config = await this.deps.config();
      await this.deps.http(config.revokeEndpoint, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: formBody([["token", this.account.refresh]]),
      });
    } catch {
      /* nothing to do about it */
    }
  }
}

export function driveClient(
  initial: GoogleAccount,
  store: (account: GoogleAccount) => Promise<void>,
  fileName: string,
  deps = googleDeps,
): DriveClient {
  return new DriveFile(initial, store, fileName, deps);
}
