// The team dialog's activity tab.
import { useEffect, useState } from "react";
import { activityRows, reasonKey, rowText } from "../audit";
import type { ActivityRow } from "../audit";
import { Avatar, when } from "../parts";
import { useTeamStore } from "../store";
import type { T } from "./common";

export function AuditTab({ t }: { t: T }) {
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
