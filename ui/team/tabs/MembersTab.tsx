// The team dialog's members tab.
import { backend } from "../../platform/backend";
import { may } from "../policy";
import { isAdmin } from "../log";
import { Avatar, Fingerprint } from "../parts";
import { useTeamStore } from "../store";
import type { T } from "./common";

export function MembersTab({ t }: { t: T }) {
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
