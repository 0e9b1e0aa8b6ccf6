import { useEffect, useRef, useState } from "react";
import { backend } from "../platform/backend";
import { useTranslate } from "../platform/texts";
import {
  aiErrorKey,
  aiFailure,
  chatApiOf,
  isCloudProvider,
  loadAiKey,
  PROVIDER_INFO,
  PROVIDERS,
  removeAiKey,
  saveAiKey,
  urlHost,
  useAiSettings,
} from "./settings";
import "./ai.css";

type Status = { text: string; error: boolean } | null;

export function AiSettingsTab() {
  const t = useTranslate();
  const s = useAiSettings();
  const cloud = isCloudProvider(s.provider);
  const name = PROVIDER_INFO[s.provider].name;
  const [keychain, setKeychain] = useState(false);
  const [stored, setStored] = useState(false);
  const [typed, setTyped] = useState("");
  const [models, setModels] = useState<string[]>([]);
  const [status, setStatus] = useState<Status>(null);
  const [busy, setBusy] = useState(false);
  // Counts changes of provider, address and key: a model list asked for before one of them is stale.
  const asked = useRef(0);
  const forget = () => {
    asked.current++;
    setBusy(false);
  };

  useEffect(() => {
    let live = true;
    // Never rejects: a keychain that cannot be asked counts as none.
    void backend.keychainAvailable().then((ok) => live && setKeychain(ok));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    setTyped("");
    setStored(false);
    void loadAiKey(s.provider).then((k) => live && setStored(!!k));
    return () => {
      live = false;
    };
  }, [s.provider]);

  useEffect(() => {
    setModels([]);
    setStatus(null);
  }, [s.provider, s.url]);

  useEffect(forget, [s.provider, s.url, typed.trim()]);

  async function save() {
    try {
      await saveAiKey(s.provider, typed.trim());
      setStored(true);
      setTyped("");
    } catch {
      setStatus({ text: t("ai.set.keyNone"), error: true });
    }
  }

  async function remove() {
    await removeAiKey(s.provider).catch(() => {});
    forget();
    setStored(false);
  }

  async function load() {
    const mine = ++asked.current;
    const current = () => asked.current === mine;
    setBusy(true);
    setStatus(null);
    try {
      const key = typed.trim() || (await loadAiKey(s.provider));
      if (!current()) return;
      const ids = await backend.aiModels(s.url.trim(), key, chatApiOf(s.provider));
      if (!current()) return;
      setModels(ids);
      if (ids.length === 0) setStatus({ text: t("ai.set.noModels"), error: true });
      else setStatus({ text: cloud ? t("ai.set.checkOk") : t("ai.set.loaded", { n: ids.length }), error: false });
    } catch (e) {
      if (!current()) return;
      const f = aiFailure(e);
      setStatus({ text: t(aiErrorKey(f.kind), { host: urlHost(s.url), model: s.model, detail: f.message }), error: true });
    } finally {
      if (current()) setBusy(false);
    }
  }

  const loadDisabled = busy || s.url.trim() === "" || (cloud && !stored && typed.trim() === "");

  return (
    <div className="settings-section ai-settings" data-setting="ai">
      <p className="hint">{t("ai.set.intro")}</p>
      <label>{t("ai.set.provider")}</label>
      <div className="ai-providers" role="radiogroup">
        {PROVIDERS.map((p) => (
          <button
            key={p}
            role="radio"
            aria-checked={p === s.provider}
            className={p === s.provider ? "active" : ""}
            onClick={() => s.set({ provider: p })}
          >
            {t(`ai.prov.${p}`)}
          </button>
        ))}
      </div>
      {cloud && <p className="hint">{t("ai.set.cloudHint", { name })}</p>}
      {s.provider === "custom" && <p className="hint">{t("ai.set.customHint")}</p>}

      <label htmlFor="ai-url">{t("ai.set.url")}</label>
      <input
        id="ai-url"
        value={s.url}
        placeholder={PROVIDER_INFO.ollama.url}
        readOnly={cloud}
        disabled={cloud}
        onChange={(e) => s.set({ url: e.target.value })}
      />

      <label>{cloud ? t("ai.set.keyCloud") : t("ai.set.key")}</label>
      <p className="hint">
        {!keychain ? t("ai.set.keyNone") : cloud ? t("ai.set.keyCloudHint", { name }) : t("ai.set.keyHint")}
      </p>
      {keychain &&
        (stored ? (
          <div className="row">
            <span>{t("ai.set.keySaved")}</span>
            <button onClick={remove}>{t("ai.set.keyRemove")}</button>
          </div>
        ) : (
          <div className="row">
            <input type="password" autoComplete="off" value={typed} onChange={(e) => setTyped(e.target.value)} />
            <button disabled={typed.trim() === ""} onClick={save}>
              {t("ai.set.keySave")}
            </button>
          </div>
        ))}

      <label htmlFor="ai-model">{t("ai.set.model")}</label>
      <div className="row">
        <input
          id="ai-model"
          list="ai-model-ids"
          value={s.model}
          placeholder={t("ai.set.pick")}
          onChange={(e) => s.set({ model: e.target.value })}
        />
        <datalist id="ai-model-ids">
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
        <button disabled={loadDisabled} onClick={load}>
          {cloud ? t("ai.set.check") : t("ai.set.load")}
        </button>
      </div>
      {status && <div className={status.error ? "ai-error" : "hint"}>{status.text}</div>}
      {models.length > 0 && (
        <div className="ai-models">
          {models.slice(0, 30).map((m) => (
            <button key={m} className={m === s.model ? "active" : ""} onClick={() => s.set({ model: m })}>
              {m}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
