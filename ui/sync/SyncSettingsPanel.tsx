import { useEffect, useState } from "react";
import { currentLanguage, useTranslate } from "../platform/texts";
import { isGoogleConfigured } from "./google";
import { REPLACEABLE, useSyncStore } from "./store";
import "./sync.css";

/** The field for a key copied from another device, and its button. */
function PasteKey({
  disabled,
  onTaken,
}: {
  disabled: boolean;
  onTaken?: () => void;
}) {
  const t = useTranslate();
  const useKey = useSyncStore((s) => s.useKey);
  const [typed, setTyped] = useState("");
  const [bad, setBad] = useState(false);
  return (
    <>
      <label>
        {t("sync.keyPaste")}
        <input
          value={typed}
          data-sync="pasteKey"
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => {
            setTyped(e.target.value);
            setBad(false);
          }}
        />
      </label>
      <button
        data-sync="useKey"
        disabled={disabled || typed.trim() === ""}
        onClick={async () => {
          const ok = await useKey(typed);
          setBad(!ok);
          if (ok) {
            setTyped("");
            onTaken?.();
          }
        }}
      >
        {t("sync.keyUse")}
      </button>
      {bad && (
        <p className="sync-msg err" role="alert">
          {t("sync.keyInvalid")}
        </p>
      )}
    </>
  );
}

function KeySetup() {
  const t = useTranslate();
  const s = useSyncStore();
  const [shown, setShown] = useState<string | null>(null);
  const [other, setOther] = useState(false);

  if (s.hasKey) {
    // Facing a file sealed with another key, taking that key comes before replacing the file.
    const entering = other || s.errorCode === "key";
    return (
      <div className="sync-key">
        {s.fingerprint && (
          <p data-sync="id">{t("sync.id", { id: s.fingerprint })}</p>
        )}
        {s.keySessionOnly && <p className="hint">{t("sync.keySession")}</p>}
        {shown ? (
          <>
            <input
              readOnly
              value={shown}
              aria-label={t("sync.keyLabel")}
              data-sync="key"
            />
            <button onClick={() => void navigator.clipboard?.writeText(shown)}>
              {t("common.copy")}
            </button>
          </>
        ) : (
          <button
            data-sync="reveal"
            onClick={async () => setShown(await s.revealKey())}
          >
            {t("sync.keyShow")}
          </button>
        )}
        {entering ? (
          <>
            <p className="hint">{t("sync.keyOtherHint")}</p>
            <PasteKey disabled={s.busy} onTaken={() => setOther(false)} />
          </>
        ) : (
          <button data-sync="otherKey" onClick={() => setOther(true)}>
            {t("sync.keyOther")}
          </button>
        )}
      </div>
    );
  }
  const checking = !s.loaded || !s.keyChecked;
  return (
    <div className="sync-key">
      <p className="hint">{t("sync.keyHint")}</p>
      {checking && (
        <p className="sync-msg" role="status" data-sync="checking">
          {t("sync.keyChecking")}
        </p>
      )}
      <button
        className="primary"
        data-sync="newKey"
        disabled={checking}
        onClick={async () => setShown(await s.createKey())}
      >
        {t("sync.keyNew")}
      </button>
      <PasteKey disabled={checking} />
    </div>
  );
}

type Sync = ReturnType<typeof useSyncStore.getState>;

/** Where sync goes, when it last ran, and its buttons, once a folder or an account is set up. */
function Configured({ s }: { s: Sync }) {
  const t = useTranslate();
  return (
    <>
      {s.dir !== null ? (
        <p className="sync-line" title={s.dir} data-sync="where">
          {t("sync.folder")}: <span className="sync-dir">{s.dir}</span>
        </p>
      ) : (
        <p className="sync-line" data-sync="where">
          {t("sync.account", { account: s.account ?? "Google" })}
        </p>
      )}
      <p
        className="sync-line sync-msg"
        data-sync="status"
        data-last={s.last ?? ""}
      >
        {s.busy
          ? t("sync.busy")
          : s.last !== null
            ? t("sync.last", {
                time: new Date(s.last).toLocaleString(currentLanguage()),
              })
            : t("sync.never")}
      </p>
      <div className="sync-actions">
        <button
          className="primary"
          data-sync="now"
          disabled={s.busy}
          onClick={() => void s.syncNow()}
        >
          {t("sync.now")}
        </button>
        {s.dir !== null ? (
          <button
            data-sync="change"
            disabled={s.busy}
            onClick={() => void s.chooseFolder()}
          >
            {t("sync.change")}
          </button>
        ) : (
          <button
            data-sync="reconnect"
            disabled={s.busy}
            onClick={() => void s.connectGoogle()}
          >
            {t("sync.reconnect")}
          </button>
        )}
        <button
          data-sync="stop"
          title={t("sync.stopHint")}
          disabled={s.busy}
          onClick={() => void s.stop()}
        >
          {t("sync.stop")}
        </button>
      </div>
    </>
  );
}

/** The ways to set sync up: a folder, or Google Drive where this build has it. */
function Unconfigured({ s, google }: { s: Sync; google: boolean }) {
  const t = useTranslate();
  return (
    <>
      <div className="sync-actions">
        <button
          className="primary"
          data-sync="choose"
          disabled={s.busy || !s.hasKey}
          onClick={() => void s.chooseFolder()}
        >
          {t("sync.choose")}
        </button>
        {google && (
          <button
            data-sync="drive"
            disabled={s.busy || !s.hasKey}
            onClick={() => void s.connectGoogle()}
          >
            {t("sync.drive")}
          </button>
        )}
      </div>
      {!s.hasKey && s.keyChecked && (
        <p className="sync-msg" data-sync="needKey">
          {t("sync.err.nokey")}
        </p>
      )}
      {google && <p className="hint">{t("sync.driveHint")}</p>}
    </>
  );
}

/** The last cycle's failure, fork or conflicts. */
function Outcome({ s }: { s: Sync }) {
  const t = useTranslate();
  return (
    <>
      {s.error && (
        <div className="sync-msg err" role="alert" data-sync="error">
          <p>{s.error}</p>
          {s.errorCode !== null && REPLACEABLE.includes(s.errorCode) && (
            <button
              data-sync="force"
              disabled={s.busy}
              onClick={() => void s.forceReplace()}
            >
              {t("sync.force")}
            </button>
          )}
        </div>
      )}
      {s.forked && (
        <p className="sync-msg" data-sync="forked">
          {t("sync.forked")}
        </p>
      )}
      {s.lastConflicts > 0 && (
        <p className="sync-msg" data-sync="conflicts">
          {t("sync.conflicts", { n: s.lastConflicts })}
        </p>
      )}
    </>
  );
}

export function SyncSettingsPanel() {
  const t = useTranslate();
  const s = useSyncStore();
  const [google, setGoogle] = useState(false);
  useEffect(() => {
    void useSyncStore.getState().checkKey();
    let live = true;
    void isGoogleConfigured().then((ok) => live && setGoogle(ok));
    return () => {
      live = false;
    };
  }, []);
  const configured = s.dir !== null || s.account !== null;

  return (
    <div className="settings-section sync-settings" data-setting="sync">
      <p className="hint">{t("sync.hint")}</p>
      <KeySetup />
      {configured ? (
        <Configured s={s} />
      ) : (
        <Unconfigured s={s} google={google} />
      )}
      <Outcome s={s} />
    </div>
  );
}
