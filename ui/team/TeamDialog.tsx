// The team dialog: one view per status, and the overview of a team with its seven tabs.
import { useEffect, useMemo, useState } from "react";
import { backend } from "../platform/backend";
import { Dialog } from "../platform/Dialog";
import { useTranslate } from "../platform/texts";
import { activityRows, reasonKey, rowText } from "./audit";
import { may } from "./policy";
import type { ActivityRow } from "./audit";
import { ItemsPanel } from "./ItemsPanel";
import {
  isAdmin,
  leaseExpired,
  rightOf,
  rightViaGroups,
  canManage,
} from "./log";
import type { Rejection, Replay, Right } from "./log";
import {
  Avatar,
  Fingerprint,
  PasswordBlock,
  RightSelect,
  passwordOk,
  when,
} from "./parts";
import { authorName, useTeamStore } from "./store";
import { MIN_PASSWORD, passwordLength } from "./crypto";
import "./team.css";

type T = ReturnType<typeof useTranslate>;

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

function LeaveButton({ confirm }: { confirm: boolean }) {
  const t = useTranslate();
  const leave = useTeamStore((s) => s.leave);
  return (
    <button
      data-team-leave=""
      onClick={async () => {
        if (
          confirm &&
          !(await backend.ask(t("team.leaveConfirm"), { kind: "warning" }))
        )
          return;
        await leave();
      }}
    >
      {t("team.leave")}
    </button>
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

function MembersTab({ t }: { t: T }) {
  const { rp, me, pending, approve, setAdmin, removeMember } = useTeamStore();
  if (!rp || !me) return null;
  const admin = isAdmin(rp.team, me.id);
  return (
    <div data-team-tab="members">
      {admin && pending.length > 0 && (
        <div className="team-callout" data-team-pending="">
          <h4>{t("team.pending")}</h4>
          {pending.map((r) => (
            <div className="team-person compact" key={r.identity.id}>
              <Avatar name={r.name} id={r.identity.id} />
              <span>{r.name}</span>
              <Fingerprint id={r.identity.id} />
              <button
                data-team-approve={r.identity.id}
                onClick={() => void approve(r)}
              >
                {t("team.approve")}
              </button>
            </div>
          ))}
          <p className="team-hint">{t("team.pendingHint")}</p>
        </div>
      )}
      <ul className="team-list">
        {rp.team.members
          .filter((m) => !m.removed)
          .map((m) => (
            <li className="team-person" key={m.id} data-team-member={m.id}>
              <Avatar name={m.name} id={m.id} />
              <span className="team-person-main">
                <span className="team-person-name">{m.name}</span>
                {m.id === me.id && ` · ${t("team.you")}`}
              </span>
              {m.admin && <span className="team-tag">{t("team.admin")}</span>}
              <Fingerprint id={m.id} />
              {may(rp.team, me.id, "member-update", { id: m.id, admin: !m.admin }) === null && (
                <button onClick={() => void setAdmin(m.id, !m.admin)}>
                  {t(m.admin ? "team.removeAdmin" : "team.makeAdmin")}
                </button>
              )}
              {may(rp.team, me.id, "member-remove", { id: m.id }) === null && (
                <button
                    data-team-remove={m.id}
                    onClick={async () => {
                      if (
                        await backend.ask(
                          t("team.removeConfirm", { name: m.name }),
                          { kind: "warning" },
                        )
                      )
                        await removeMember(m.id);
                    }}
                  >
                  {t("team.remove")}
                </button>
              )}
            </li>
          ))}
      </ul>
    </div>
  );
}

function AreasTab({ t }: { t: T }) {
  const { rp, me, createArea, updateArea, grant } = useTeamStore();
  const [name, setName] = useState("");
  if (!rp || !me) return null;
  const team = rp.team;
  const direct = (areaId: string, kind: "member" | "group", id: string) =>
    team.grants.find(
      (g) =>
        g.areaId === areaId && g.subject.kind === kind && g.subject.id === id,
    )?.right ?? null;
  const level = (r: Right | null) =>
    r ? ["read", "edit", "manage"].indexOf(r) + 1 : 0;
  return (
    <div data-team-tab="areas">
      {!team.areas.length && <p className="team-empty">{t("team.noAreas")}</p>}
      {team.areas.map((a) => {
        const mine = rightOf(team, me.id, a.id);
        const manage = canManage(team, me.id, a.id);
        return (
          <div className="team-area" key={a.id} data-team-area={a.id}>
            <div className="team-area-head">
              <strong>{a.name}</strong>
              <span className="team-tag">
                {t(mine ? `team.right.${mine}` : "team.right.none")}
              </span>
            </div>
            {manage ? (
              <>
                <label className="team-switch-row">
                  <input
                    type="checkbox"
                    checked={!!a.noExport}
                    onChange={(e) =>
                      void updateArea(a.id, { noExport: e.target.checked })
                    }
                  />
                  <span className="team-switch-text">
                    {t("team.noExport")}
                  </span>
                </label>
                <p className="team-hint">{t("team.noExportHint")}</p>
                <div className="team-rights">
                  {team.members
                    .filter((m) => !m.removed)
                    .map((m) => {
                      const d = direct(a.id, "member", m.id);
                      const via = rightViaGroups(team, m.id, a.id);
                      return (
                        <div
                          className="team-person compact"
                          key={m.id}
                          data-team-grant={`${a.id}|${m.id}`}
                        >
                          <Avatar name={m.name} id={m.id} />
                          <span>{m.name}</span>
                          {m.admin ? (
                            <span className="team-note">
                              {t("team.adminAll")}
                            </span>
                          ) : (
                            <>
                              <RightSelect
                                label={m.name}
                                value={d}
                                onChange={(r) =>
                                  void grant(
                                    a.id,
                                    { kind: "member", id: m.id },
                                    r,
                                  )
                                }
                              />
                              {level(via.right) > level(d) && (
                                <span className="team-note" data-team-via="">
                                  {t("team.via", {
                                    right: t(`team.right.${via.right}`),
                                    groups: via.groups.join(", "),
                                  })}
                                </span>
                              )}
                            </>
                          )}
                        </div>
                      );
                    })}
                  {team.groups.map((g) => (
                    <div className="team-person compact" key={g.id}>
                      <Avatar name={g.name} id={g.id} group />
                      <span>
                        {g.name}{" "}
                        <span className="team-note">{t("team.group")}</span>
                      </span>
                      <RightSelect
                        label={g.name}
                        value={direct(a.id, "group", g.id)}
                        onChange={(r) =>
                          void grant(a.id, { kind: "group", id: g.id }, r)
                        }
                      />
                    </div>
                  ))}
                </div>
              </>
            ) : (
              a.noExport && (
                <p className="team-note">{t("team.noExportShort")}</p>
              )
            )}
          </div>
        );
      })}
      {isAdmin(team, me.id) && (
        <form
          className="team-add"
          onSubmit={(e) => {
            e.preventDefault();
            if (!name.trim()) return;
            void createArea(name);
            setName("");
          }}
        >
          <input
            data-team-field="areaName"
            placeholder={t("team.areaName")}
            maxLength={200}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" disabled={!name.trim()}>
            {t("team.addArea")}
          </button>
        </form>
      )}
    </div>
  );
}

function GroupsTab({ t }: { t: T }) {
  const { rp, me, saveGroup, removeGroup } = useTeamStore();
  const [name, setName] = useState("");
  if (!rp || !me) return null;
  const admin = isAdmin(rp.team, me.id);
  const members = rp.team.members.filter((m) => !m.removed);
  return (
    <div data-team-tab="groups">
      {!rp.team.groups.length && (
        <p className="team-empty">{t("team.noGroups")}</p>
      )}
      {rp.team.groups.map((g) => (
        <div className="team-area" key={g.id}>
          <div className="team-area-head">
            <Avatar name={g.name} id={g.id} group />
            <strong>{g.name}</strong>
            {admin && (
              <button onClick={() => void removeGroup(g.id)}>
                {t("team.remove")}
              </button>
            )}
          </div>
          <div className="team-chips">
            {members.map((m) => {
              const on = g.memberIds.includes(m.id);
              return (
                <button
                  key={m.id}
                  className={`team-chip${on ? " on" : ""}`}
                  aria-pressed={on}
                  disabled={!admin}
                  onClick={() =>
                    void saveGroup({
                      id: g.id,
                      name: g.name,
                      memberIds: on
                        ? g.memberIds.filter((x) => x !== m.id)
                        : [...g.memberIds, m.id],
                    })
                  }
                >
                  {m.name}
                </button>
              );
            })}
          </div>
        </div>
      ))}
      {admin && (
        <form
          className="team-add"
          onSubmit={(e) => {
            e.preventDefault();
            if (!name.trim()) return;
            void saveGroup({ name, memberIds: [] });
            setName("");
          }}
        >
          <input
            placeholder={t("team.groupName")}
            maxLength={200}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" disabled={!name.trim()}>
            {t("team.addGroup")}
          </button>
        </form>
      )}
    </div>
  );
}

function SettingsTab({ t }: { t: T }) {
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

function AuditTab({ t }: { t: T }) {
  const { rp, ring } = useTeamStore();
  const [rows, setRows] = useState<ActivityRow[]>([]);
  const [filter, setFilter] = useState<"all" | "people" | "content">("all");
  const [shown, setShown] = useState(100);
  useEffect(() => {
    if (rp) void activityRows(rp, ring).then(setRows);
  }, [rp, ring]);
  if (!rp) return null;
  const names = new Map(rp.team.members.map((m) => [m.id, m.name]));
  const matching = rows
    .filter((r) => filter === "all" || (filter === "content") === r.content)
    .reverse();
  return (
    <div data-team-tab="audit">
      <div className="seg">
        {(["all", "people", "content"] as const).map((f) => (
          <button
            key={f}
            className={filter === f ? "on" : undefined}
            onClick={() => setFilter(f)}
          >
            {t(`team.audit.filter.${f}`)}
          </button>
        ))}
      </div>
      {!matching.length && <p className="team-empty">{t("team.audit.empty")}</p>}
      <ul className="team-list">
        {matching.slice(0, shown).map((r) => {
          const who = names.get(r.author) ?? "?";
          return (
            <li
              className={`team-person compact${r.error ? " rejected" : ""}`}
              key={r.key}
              data-team-row={r.key}
            >
              <Avatar name={who} id={r.author} />
              <span>{rowText(t, r, who)}</span>
              {r.error && (
                <span className="team-tag bad">
                  {t("team.audit.rejected")}: {t(reasonKey(r.error))}
                </span>
              )}
              <span className="team-time" title={t("team.audit.clock")}>
                {when(r.at)}
              </span>
            </li>
          );
        })}
      </ul>
      {matching.length > shown && (
        <button onClick={() => setShown((n) => n + 100)}>
          {t("team.audit.more")}
        </button>
      )}
    </div>
  );
}

/** Numbers for a banner: the first few, then an ellipsis. */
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
      r.reason === "broken" || r.reason === "gap" ? r.reason : null;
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
