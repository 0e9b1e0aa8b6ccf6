// The team dialog's groups tab.
import { useState } from "react";
import { isAdmin } from "../log";
import { Avatar } from "../parts";
import { useTeamStore } from "../store";
import type { T } from "./common";

export function GroupsTab({ t }: { t: T }) {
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
