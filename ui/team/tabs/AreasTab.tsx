// The team dialog's areas tab.
import { useState } from "react";
import { isAdmin, rightOf, rightViaGroups, canManage } from "../log";
import type { Right } from "../log";
import { Avatar, RightSelect } from "../parts";
import { useTeamStore } from "../store";
import type { T } from "./common";

export function AreasTab({ t }: { t: T }) {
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
