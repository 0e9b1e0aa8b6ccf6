// The team dialog's settings tab.
import { useState } from "react";
import { isAdmin } from "../log";
import { Fingerprint } from "../parts";
import { useTeamStore } from "../store";
import { MIN_PASSWORD, passwordLength } from "../crypto";
import type { T } from "./common";
import { LeaveButton } from "./LeaveButton";

export function SettingsTab({ t }: { t: T }) {
  const { rp, me, cfg, setLease, lock, changePassword } = useTeamStore();
  const [lease, setLeaseText] = useState(String(rp?.team.leaseHours ?? 24));
  const [changing, setChanging] = useState(false);
  const [old, setOld] = useState("");
  const [next, setNext] = useState("");
  if (!cfg) return null;
  const admin = !!rp && !!me && isAdmin(rp.team, me.id);
  const password = cfg.protect.kind === "password";
  return (
    <div data-team-tab="settings" className="team-settings">
      {admin && rp && (
        <label className="team-setting">
          {t("team.lease")}
          <input
            type="number"
            min={1}
            max={2160}
            value={lease}
            onChange={(e) => setLeaseText(e.target.value)}
            onBlur={() => {
              const h = Number(lease);
              if (Number.isFinite(h) && h >= 1 && h !== rp.team.leaseHours)
                void setLease(h);
            }}
          />
          <span className="team-hint">{t("team.leaseHint")}</span>
        </label>
      )}
      <div className="team-setting">
        <strong>{t("team.folder")}</strong> <code>{cfg.root}</code>
      </div>
      <div className="team-setting">
        <strong>{t("team.protect.label")}</strong>{" "}
        {t(password ? "team.protect.pw" : "team.protect.kc")}
        {password && (
          <>
            <button onClick={() => setChanging((c) => !c)}>
              {t("team.changePassword")}
            </button>
            <button title={t("team.lockHint")} onClick={lock}>
              {t("team.lock")}
            </button>
          </>
        )}
      </div>
      {password && changing && (
        <div className="team-password">
          <label>
            {t("team.oldPassword")}
            <input
              type="password"
              value={old}
              onChange={(e) => setOld(e.target.value)}
            />
          </label>
          <label>
            {t("team.newPassword")}
            <input
              type="password"
              value={next}
              onChange={(e) => setNext(e.target.value)}
            />
          </label>
          <p className="team-hint">
            {t("team.passwordHint", { n: MIN_PASSWORD })}
          </p>
          <button
            disabled={!old || passwordLength(next) < MIN_PASSWORD}
            onClick={async () => {
              if (await changePassword(old, next)) {
                setOld("");
                setNext("");
                setChanging(false);
              }
            }}
          >
            {t("common.save")}
          </button>
        </div>
      )}
      <div className="team-setting">
        <strong>{t("team.yourKey")}</strong>{" "}
        <Fingerprint id={cfg.identity.id} />
      </div>
      <div className="team-setting">
        <strong>{t("team.creatorLabel")}</strong>{" "}
        <Fingerprint id={cfg.creator} />
      </div>
      <div className="danger-zone">
        <LeaveButton confirm />
        <p className="team-hint">{t("team.leaveHint")}</p>
      </div>
    </div>
  );
}
