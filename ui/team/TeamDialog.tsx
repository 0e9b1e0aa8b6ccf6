// The team dialog: one view per status, and the overview of a team with its seven tabs.
import { useEffect, useMemo, useState } from "react";
import { backend } from "../platform/backend";
import { Dialog } from "../platform/Dialog";
import { useTranslate } from "../platform/texts";
import { ItemsPanel } from "./ItemsPanel";
import { isAdmin, leaseExpired } from "./log";
import type { Rejection, Replay } from "./log";
import { Avatar, Fingerprint, PasswordBlock, passwordOk, when } from "./parts";
import { authorName, useTeamStore } from "./store";
import "./team.css";
import { MembersTab } from "./tabs/MembersTab";
import { AreasTab } from "./tabs/AreasTab";
import { GroupsTab } from "./tabs/GroupsTab";
import { SettingsTab } from "./tabs/SettingsTab";
import { LeaveButton } from "./tabs/LeaveButton";
import { AuditTab } from "./tabs/AuditTab";

import type { T } from "./tabs/common";

async function pickFolder(): Promise<string | null> {
  const answer = await backend.open({ directory: true, multiple: false });
  if (Array.isArray(answer)) return answer[0] ?? null;
  return answer;
}

function SetupView() {
  const t = useTranslate();
  const { keychain, busy, probe, create, join } = useTeamStore();
  const [mode, setMode] = useState<"create" | "join">("create");
  const [teamName, setTeamName] = useState("");
  const [myName, setMyName] = useState("");
  const [root, setRoot] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [running, setRunning] = useState(false);
  useEffect(() => {
    void probe();
  }, [probe]);
  const ready =
    !!root &&
    !!myName.trim() &&
    (mode === "join" || !!teamName.trim()) &&
    keychain !== null &&
    (keychain || passwordOk(password, repeat)) &&
    !busy &&
    !running;
  const go = async () => {
    setRunning(true);
    const pw = keychain ? undefined : password;
    if (mode === "create") await create(root, teamName, myName, pw);
    else await join(root, myName, pw);
    setRunning(false);
  };
  return (
    <div className="team-setup" data-team-view="setup">
      <p className="team-lead">{t("team.intro")}</p>
      <div className="team-choice" role="tablist">
        {(["create", "join"] as const).map((m) => (
          <button
            key={m}
            role="tab"
            aria-selected={mode === m}
            className={`team-card${mode === m ? " on" : ""}`}
            data-team-mode={m}
            onClick={() => setMode(m)}
          >
            <span className="team-card-icon" aria-hidden="true">
              {m === "create" ? "+" : "→"}
            </span>
            <strong>{t(m === "create" ? "team.create" : "team.join")}</strong>
            <span>
              {t(m === "create" ? "team.createDesc" : "team.joinDesc")}
            </span>
          </button>
        ))}
      </div>
      <div className="team-form">
        {mode === "create" && (
          <label>
            {t("team.teamName")}
            <input
              data-team-field="teamName"
              maxLength={200}
              value={teamName}
              onChange={(e) => setTeamName(e.target.value)}
            />
          </label>
        )}
        <label>
          {t("team.yourName")}
          <input
            data-team-field="myName"
            maxLength={200}
            value={myName}
            onChange={(e) => setMyName(e.target.value)}
          />
        </label>
        <div className="team-drop">
          <span>{t("team.folder")}</span>
          <button
            data-team-field="folder"
            onClick={async () => setRoot((await pickFolder()) ?? root)}
          >
            {root || t("team.pickFolder")}
          </button>
          <p className="team-hint">
            {t(
              mode === "create"
                ? "team.folderHintCreate"
                : "team.folderHintJoin",
            )}
          </p>
        </div>
      </div>
      {keychain === true && (
        <p className="team-note">{t("team.protect.keychainNote")}</p>
      )}
      {keychain === false && (
        <PasswordBlock
          password={password}
          repeat={repeat}
          onPassword={setPassword}
          onRepeat={setRepeat}
        />
      )}
      <div className="dialog-actions">
        <button
          className="primary"
          data-team-go=""
          disabled={!ready}
          onClick={() => void go()}
        >
          {t(mode === "create" ? "team.doCreate" : "team.doJoin")}
        </button>
      </div>
    </div>
  );
}

function UnlockView() {
  const t = useTranslate();
  const { cfg, unlock } = useTeamStore();
  const [password, setPassword] = useState("");
  const [running, setRunning] = useState(false);
  return (
    <div className="team-center" data-team-view="locked">
      <Avatar name={cfg?.myName ?? ""} id={cfg?.identity.id ?? ""} large />
      <h3>{t("team.unlock.title")}</h3>
      <p>{t("team.unlock.lead")}</p>
      <input
        type="password"
        autoFocus
        aria-label={t("team.password")}
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <div className="dialog-actions">
        <LeaveButton confirm />
        <button
          className="primary"
          disabled={!password || running}
          onClick={async () => {
            setRunning(true);
            if (!(await unlock(password))) setPassword("");
            setRunning(false);
          }}
        >
          {t("team.unlock")}
        </button>
      </div>
    </div>
  );
}

function LegacyView() {
  const t = useTranslate();
  const protectLegacy = useTeamStore((s) => s.protectLegacy);
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  return (
    <div className="team-center" data-team-view="protect">
      <h3>{t("team.legacy.title")}</h3>
      <p>{t("team.legacy.lead")}</p>
      <PasswordBlock
        password={password}
        repeat={repeat}
        onPassword={setPassword}
        onRepeat={setRepeat}
        note={false}
      />
      <div className="dialog-actions">
        <button
          className="primary"
          disabled={!passwordOk(password, repeat)}
          onClick={() => void protectLegacy(password)}
        >
          {t("team.legacy.go")}
        </button>
      </div>
    </div>
  );
}

function WaitingView() {
  const t = useTranslate();
  const { cfg, refresh } = useTeamStore();
  return (
    <div className="team-center" data-team-view="waiting">
      <Avatar name={cfg?.myName ?? ""} id={cfg?.identity.id ?? ""} large />
      <h3>{cfg?.myName}</h3>
      <p>{t("team.waiting")}</p>
      <Fingerprint id={cfg?.identity.id ?? ""} />
      <p className="team-hint">{t("team.yourFingerprint")}</p>
      <div className="dialog-actions">
        <LeaveButton confirm={false} />
        <button onClick={() => void refresh()}>{t("team.refresh")}</button>
      </div>
    </div>
  );
}

const seqList = (seqs: number[]) =>
  seqs.slice(0, 5).join(", ") + (seqs.length > 5 ? " …" : "");

/** Logs that went back behind what this device accepted, and files of a log that could not be read. */
function LogWarnings({
  t,
  rp,
  rolledBack,
}: {
  t: T;
  rp: Replay | null;
  rolledBack: Rejection[];
}) {
  const cfg = useTeamStore((s) => s.cfg);
  const unread = new Map<string, { broken: number[]; gap: number[] }>();
  for (const r of rp?.rejected ?? []) {
    const kind =
      r.reason === "broken" || r.reason === "badSig"
        ? "broken"
        : r.reason === "gap"
          ? "gap"
          : null;
    if (!kind) continue;
    const at = unread.get(r.author) ?? { broken: [], gap: [] };
    at[kind].push(r.seq);
    unread.set(r.author, at);
  }
  const names = (ids: string[]) =>
    [...new Set(ids)].map((id) => authorName(rp, id, cfg)).join(", ");
  return (
    <>
      {rolledBack.length > 0 && (
        <div className="team-banner bad" data-team-warning="rolledBack">
          {t("team.warn.rolledBack", {
            name: names(rolledBack.map((r) => r.author)),
          })}
        </div>
      )}
      {(rp?.notLogs ?? []).map((name) => (
        <div
          className="team-banner bad"
          key={`notLog|${name}`}
          data-team-warning="notLog"
        >
          {t("team.warn.notLog", { name })}
        </div>
      ))}
      {[...unread].flatMap(([author, at]) =>
        (["broken", "gap"] as const)
          .filter((kind) => at[kind].length > 0)
          .map((kind) => (
            <div
              className="team-banner bad"
              key={`${author}|${kind}`}
              data-team-warning={kind}
            >
              {t(`team.warn.${kind}`, {
                name: authorName(rp, author, cfg),
                seq: seqList(at[kind]),
              })}
            </div>
          )),
      )}
    </>
  );
}

const TABS = [
  "members",
  "areas",
  "blocks",
  "prompts",
  "audit",
  "groups",
  "settings",
] as const;
type Tab = (typeof TABS)[number];

function Overview() {
  const t = useTranslate();
  const { rp, me, cfg, error, rolledBack, pending, refresh } = useTeamStore();
  const [tab, setTab] = useState<Tab>("members");
  if (!rp || !me || !cfg) return null;
  const team = rp.team;
  const admin = isAdmin(team, me.id);
  const expired = leaseExpired(cfg.lastSync, Date.now(), team.leaseHours);
  const current: Tab = expired ? "settings" : tab;
  const counted = (name: string, n: number) => (
    <>
      {name} <span className="team-count">{n}</span>
    </>
  );
  const label = (x: Tab) => {
    if (x === "members")
      return counted(
        t("team.members"),
        team.members.filter((m) => !m.removed).length,
      );
    if (x === "areas") return counted(t("team.areas"), team.areas.length);
    if (x === "groups") return counted(t("team.groups"), team.groups.length);
    return t(x === "audit" ? "team.audit" : `team.${x}`);
  };
  return (
    <div className="team-overview" data-team-view="member">
      <div className="team-head">
        <Avatar name={rp.genesis.name} id={rp.genesis.teamId} large />
        <div className="team-head-main">
          <h3>{rp.genesis.name}</h3>
          <div className="team-meta">
            <span>{team.members.find((m) => m.id === me.id)?.name}</span>
            {admin && <span className="team-tag">{t("team.admin")}</span>}
          </div>
          <div className={`team-sync${expired ? " bad" : ""}`}>
            {t("team.synced", { when: when(cfg.lastSync) })}
          </div>
        </div>
        <button
          className="team-sync-btn"
          data-team-refresh=""
          onClick={() => void refresh()}
        >
          {t("team.refresh")}
        </button>
      </div>
      {expired ? (
        <div className="team-banner bad">
          {t("team.locked", { h: team.leaseHours })}
        </div>
      ) : (
        error && <div className="team-banner bad">{error}</div>
      )}
      <LogWarnings t={t} rp={rp} rolledBack={rolledBack} />
      <div className="seg team-tabs" role="tablist">
        {TABS.filter(
          (x) => x !== "groups" || admin || team.groups.length > 0,
        ).map((x) => (
          <button
            key={x}
            role="tab"
            data-team-tabbtn={x}
            aria-selected={current === x}
            className={current === x ? "on" : undefined}
            disabled={expired && x !== "settings"}
            onClick={() => setTab(x)}
          >
            {label(x)}
            {x === "members" && admin && pending.length > 0 && (
              <span className="team-dot" aria-hidden="true" />
            )}
          </button>
        ))}
      </div>
      <div className="team-panel">
        {current === "members" && <MembersTab t={t} />}
        {current === "areas" && <AreasTab t={t} />}
        {current === "blocks" && <ItemsPanel kind="blocks" />}
        {current === "prompts" && <ItemsPanel kind="prompts" />}
        {current === "audit" && <AuditTab t={t} />}
        {current === "groups" && <GroupsTab t={t} />}
        {current === "settings" && <SettingsTab t={t} />}
      </div>
    </div>
  );
}

export function TeamDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const { cfg, status, rp, error, rolledBack, refresh } = useTeamStore();
  useEffect(() => {
    if (useTeamStore.getState().cfg) void useTeamStore.getState().refresh();
  }, []);
  const view = useMemo(() => {
    if (!cfg || status === "none") return <SetupView />;
    if (status === "locked") return <UnlockView />;
    if (status === "protect") return <LegacyView />;
    if (status === "removed")
      return (
        <div className="team-center" data-team-view="removed">
          <p>{t("team.removed")}</p>
          <LeaveButton confirm={false} />
        </div>
      );
    if (status === "error" && !rp)
      return (
        <div className="team-center" data-team-view="error">
          {rolledBack.length > 0 ? (
            <LogWarnings t={t} rp={null} rolledBack={rolledBack} />
          ) : (
            <div className="team-banner bad">
              {error || t("team.err.generic")}
            </div>
          )}
          <div className="dialog-actions">
            <LeaveButton confirm />
            <button onClick={() => void refresh()}>{t("team.refresh")}</button>
          </div>
        </div>
      );
    if (status === "waiting" || !rp) return <WaitingView />;
    return <Overview />;
  }, [cfg, status, rp, error, rolledBack, refresh, t]);
  return (
    <Dialog kind="team team-dialog" title={t("team.title")} onClose={onClose} data-team-dialog="">
      <div className="dialog-body">{view}</div>
    </Dialog>
  );
}
