// Which AI service the user talks to. Keys never live here: each provider's key is in the keychain.
import { create } from "zustand";
import { backend, type ChatApi } from "../platform/backend";
import { defineSetting } from "../platform/settings";
import { detailOf } from "../platform/ipc";

export const PROVIDERS = ["ollama", "lmstudio", "anthropic", "openai", "custom"] as const;
export type ProviderId = (typeof PROVIDERS)[number];

export const PROVIDER_INFO: Record<ProviderId, { name: string; url: string }> = {
  ollama: { name: "Ollama", url: "http://localhost:11434/v1" },
  lmstudio: { name: "LM Studio", url: "http://localhost:1234/v1" },
  anthropic: { name: "Anthropic", url: "https://api.anthropic.com/v1" },
  openai: { name: "OpenAI", url: "https://api.openai.com/v1" },
  custom: { name: "", url: "" },
};

export const isCloudProvider = (p: ProviderId) => p === "anthropic" || p === "openai";
export const chatApiOf = (p: ProviderId): ChatApi => (p === "anthropic" ? "anthropic" : "openai");

export interface AiSettings {
  provider: ProviderId;
  url: string;
  model: string;
  per: Partial<Record<ProviderId, { url: string; model: string }>>;
}

const isProvider = (v: unknown): v is ProviderId => typeof v === "string" && (PROVIDERS as readonly string[]).includes(v);

export function defaultAiSettings(): AiSettings {
  return { provider: "ollama", url: PROVIDER_INFO.ollama.url, model: "", per: {} };
}

/** The stored record, every field checked; anything unreadable falls back to its default. */
export function parseAiSettings(stored: string | null): AiSettings {
  let raw: unknown;
  try {
    raw = stored == null ? {} : JSON.parse(stored);
  } catch {
    return defaultAiSettings();
  }
  const o = (raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {}) as Record<string, unknown>;
  const provider = isProvider(o.provider) ? o.provider : "ollama";
  const url = isCloudProvider(provider)
    ? PROVIDER_INFO[provider].url
    : typeof o.url === "string"
      ? o.url
      : PROVIDER_INFO[provider].url;
  const model = typeof o.model === "string" ? o.model : "";
  const per: AiSettings["per"] = {};
  const storedPer = o.per && typeof o.per === "object" ? (o.per as Record<string, unknown>) : {};
  for (const id of PROVIDERS) {
    const e = storedPer[id] as Record<string, unknown> | undefined;
    if (e && typeof e === "object" && typeof e.url === "string" && typeof e.model === "string") {
      per[id] = { url: e.url, model: e.model };
    }
  }
  return { provider, url, model, per };
}

/** The settings after a change: the old provider's address and model are remembered for switching back. */
export function applyAiChange(current: AiSettings, change: Partial<Omit<AiSettings, "per">>): AiSettings {
  const chosen = { provider: current.provider, url: current.url, model: current.model, ...change };
  const { provider } = chosen;
  let { url, model } = chosen;
  const per = { ...current.per, [current.provider]: { url: current.url, model: current.model } };
  if (change.provider !== undefined && change.provider !== current.provider) {
    const remembered = per[change.provider];
    if (change.url === undefined) url = remembered ? remembered.url : PROVIDER_INFO[change.provider].url;
    if (change.model === undefined) model = remembered ? remembered.model : "";
  }
  if (isCloudProvider(provider)) url = PROVIDER_INFO[provider].url;
  per[provider] = { url, model };
  return { provider, url, model, per };
}

const aiSetting = defineSetting<AiSettings>("ai", {
  parse: parseAiSettings,
  format: (settings) => JSON.stringify(settings),
});

interface AiSettingsStore extends AiSettings {
  set(change: Partial<Omit<AiSettings, "per">>): void;
}

export const useAiSettings = create<AiSettingsStore>((setState, get) => ({
  ...aiSetting.read(),
  set(change) {
    const { provider, url, model, per } = get();
    const next = applyAiChange({ provider, url, model, per }, change);
    aiSetting.write(next);
    setState(next);
  },
}));

export function isAiConfigured(s: Pick<AiSettings, "url" | "model">): boolean {
  return /^https?:\/\/\S+$/i.test(s.url.trim()) && s.model.trim() !== "";
}

export const aiKeyId = (p: ProviderId) => `ai-key-${p}`;
export const loadAiKey = (p: ProviderId) => backend.keychainGet(aiKeyId(p)).catch(() => null);
export const saveAiKey = (p: ProviderId, key: string) => backend.keychainSet(aiKeyId(p), key);
export const removeAiKey = (p: ProviderId) => backend.keychainDelete(aiKeyId(p));

export function urlHost(url: string): string {
  const text = url.trim();
  try {
    return new URL(text).hostname.replace(/^\[(.*)\]$/, "$1");
  } catch {
    return text;
  }
}

export function isLocalAddress(url: string): boolean {
  const host = urlHost(url).toLowerCase();
  return host === "localhost" || host === "127.0.0.1" || host === "::1" || host.endsWith(".localhost");
}

export const AI_ERROR_KINDS = [
  "unreachable", "unauthorized", "model_missing", "rate_limit", "server", "timeout",
  "bad_url", "bad_response", "billing", "overloaded", "refused", "truncated",
] as const;

/** The text key of an error: a known kind, else "bad_response". */
export function aiErrorKey(kind: unknown): string {
  return `ai.err.${isAiErrorKind(kind) ? kind : "bad_response"}`;
}

const isAiErrorKind = (kind: unknown): kind is (typeof AI_ERROR_KINDS)[number] =>
  (AI_ERROR_KINDS as readonly unknown[]).includes(kind);

/** Kind and detail of any failure: a CommandError, an error event, or a plain text. */
export function aiFailure(e: unknown): { kind: string; message: string } {
  if (e && typeof e === "object") {
    const o = e as { kind?: unknown; message?: unknown };
    return {
      kind: typeof o.kind === "string" ? o.kind : "bad_response",
      message: typeof o.message === "string" ? o.message : detailOf(e),
    };
  }
  return { kind: "bad_response", message: detailOf(e) };
}
