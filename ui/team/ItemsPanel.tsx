// The panels "Blocks" and "Prompts": one area at a time, items with their relation, history and actions.
import { useEffect, useState } from "react";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { DiffView } from "../share/DiffView";
import { useTranslate } from "../platform/texts";
import { adoptPrompt, takeBlock } from "./adopt";
import { compareBlock, comparePrompt, itemHistory } from "./items";
import type { TeamBlock, TeamPrompt, Version } from "./items";
import { canEdit, canExport, canRead } from "./log";
import { when } from "./parts";
import { useTeamStore } from "./store";

type Kind = "blocks" | "prompts";

// Foreign text: shown as text only; in a view-only area it cannot be copied or dragged out.
function Shown({ text, locked }: { text: string; locked: boolean }) {
  const block = (e: React.SyntheticEvent) => locked && e.preventDefault();
  return (
    <pre
      className={`team-block-text${locked ? " nocopy" : ""}`}
      onCopy={block}
      onCut={block}
      onContextMenu={block}
      onDragStart={block}
    >
      {text}
    </pre>
  );
}

function History({
  areaId,
  itemId,
  exportable,
}: {
  areaId: string;
  itemId: string;
  exportable: boolean;
}) {
  const t = useTranslate();
  const { rp, ring } = useTeamStore();
  const [versions, setVersions] = useState<Version[] | null>(null);
  const [viewed, setViewed] = useState<number | null>(null);
  const members = rp?.team.members ?? [];
  useEffect(() => {
    if (rp) void itemHistory(rp, ring, areaId, itemId).then(setVersions);
  }, [rp, ring, areaId, itemId]);
  if (!versions) return null;
  if (!versions.length)
    return <p className="team-empty">{t("team.hist.none")}</p>;
  return (
    <ul className="team-hist">
      {versions.map((v, i) => {
        const older = versions.slice(i + 1).find((x) => !x.deleted);
        return (
          <li className="team-hist-box" key={`${v.author}#${v.seq}`}>
            <span>
              {v.deleted ? t("team.hist.deleted") : `v${v.rev} · ${v.title}`}
            </span>{" "}
            <span className="team-time">
              {members.find((m) => m.id === v.author)?.name ?? "?"} ·{" "}
              {when(v.at)}
            </span>
            {!v.deleted && (
              <button
                className="team-link"
                onClick={() => setViewed(viewed === i ? null : i)}
              >
                {t(viewed === i ? "team.blocks.hide" : "team.blocks.view")}
              </button>
            )}
            {viewed === i &&
              (exportable && older ? (
                <DiffView before={older.content} after={v.content} />
              ) : (
                <Shown text={v.content} locked={!exportable} />
              ))}
          </li>
        );
      })}
    </ul>
  );
}

export function ItemsPanel({ kind }: { kind: Kind }) {
  const t = useTranslate();
  const store = useTeamStore();
  const { rp, cfg } = store;
  const library = useDocStore((s) => s.library);
  const tabs = useDocStore((s) => s.tabs);
  const me = store.me?.id ?? "";
  const areas = (rp?.team.areas ?? []).filter(
    (a) => rp && canRead(rp.team, me, a.id),
  );
  const [areaId, setAreaId] = useState("");
  const [open, setOpen] = useState<Record<string, "text" | "hist" | undefined>>(
    {},
  );
  const [pick, setPick] = useState("");
  if (!rp) return null;
  if (!areas.length)
    return <p className="team-note">{t("team.blocks.noArea")}</p>;
  const area = areas.find((a) => a.id === areaId) ?? areas[0];
  const exportable = canExport(rp.team, me, area.id);
  const editable = canEdit(rp.team, me, area.id);
  const nameOf = (id: string) =>
    rp.team.members.find((m) => m.id === id)?.name ?? "?";
  const toggle = (id: string, what: "text" | "hist") =>
    setOpen((o) => ({ ...o, [id]: o[id] === what ? undefined : what }));

  const blockRows = (store.blocks[area.id] ?? []).map((b: TeamBlock) => {
    const rel = compareBlock(b.doc, library);
    return {
      id: b.doc.id,
      title: b.doc.title,
      label: `v${b.doc.version}`,
      text: b.doc.content,
      author: b.author,
      rel,
      take: () => takeBlock(b),
      push: () => {
        const local = library.find(
          (i) => i.id === b.doc.id || i.origin === b.doc.id,
        );
        if (local) void store.putBlock(area.id, local);
      },
      remove: () => store.removeBlock(area.id, b.doc.id),
    };
  });
  const promptRows = (store.prompts[area.id] ?? []).map((p: TeamPrompt) => {
    const tab = tabs.find((x) => x.id === cfg?.adopted?.[p.id]);
    const rel = comparePrompt(
      p,
      tab && {
        ...tab,
        title: tab.autoTitle ? t("common.untitled") : tab.title,
      },
    );
    const n = Object.keys(p.images).length;
    return {
      id: p.id,
      title: p.title,
      label: `r${p.rev}${n ? ` · ${n === 1 ? t("team.prompts.image") : t("team.prompts.images", { n })}` : ""}`,
      text: p.content,
      author: p.author,
      rel,
      take: async () => {
        if (rel === "differs" && tab) {
          const ok = await backend.ask(
            t("team.prompts.overwriteConfirm", { title: tab.title }),
            { kind: "warning" },
          );
          if (!ok) return;
        }
        await adoptPrompt(p, rel === "differs");
      },
      push: () => tab && store.putPrompt(area.id, tab.id),
      remove: () => store.removePrompt(area.id, p.id),
    };
  });
  const rows = kind === "blocks" ? blockRows : promptRows;
  const k = kind === "blocks" ? "team.blocks" : "team.prompts";
  const pickable =
    kind === "blocks"
      ? [...library]
          .sort((a, b) => a.title.localeCompare(b.title))
          .map((i) => ({ id: i.id, label: i.title }))
      : tabs
          .filter((x) => x.content.trim() || x.anchors.length)
          .map((x) => ({
            id: x.id,
            label: x.autoTitle ? t("common.untitled") : x.title,
          }));

  return (
    <div className="team-stack" data-team-items={kind}>
      {areas.length > 1 && (
        <select
          aria-label={t("team.areas")}
          value={area.id}
          onChange={(e) => setAreaId(e.target.value)}
        >
          {areas.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
      )}
      {!exportable && <p className="team-note">{t(`${k}.viewOnly`)}</p>}
      {!rows.length && <p className="team-empty">{t(`${k}.none`)}</p>}
      <ul className="team-list">
        {rows.map((r) => (
          <li key={r.id} data-team-item={r.id}>
            <div className="team-row">
              <strong>{r.title}</strong>
              <span className="team-note">
                {r.label} · {t("team.blocks.by", { name: nameOf(r.author) })}
              </span>
              {exportable && r.rel !== "new" && (
                <span className="team-tag">{t(`${k}.rel.${r.rel}`)}</span>
              )}
            </div>
            <div className="team-actions">
              <button onClick={() => toggle(r.id, "text")}>
                {t(
                  open[r.id] === "text"
                    ? "team.blocks.hide"
                    : "team.blocks.view",
                )}
              </button>
              {exportable && r.rel === "new" && (
                <button data-team-take="" onClick={() => void r.take()}>
                  {t(`${k}.adopt`)}
                </button>
              )}
              {exportable && r.rel === "differs" && (
                <button data-team-take="" onClick={() => void r.take()}>
                  {t(`${k}.updateLocal`)}
                </button>
              )}
              {editable && r.rel === "differs" && (
                <button onClick={() => void r.push()}>
                  {t("team.blocks.push")}
                </button>
              )}
              {editable && (
                <button
                  onClick={async () => {
                    if (
                      await backend.ask(
                        t("team.blocks.removeConfirm", { title: r.title }),
                        { kind: "warning" },
                      )
                    )
                      await r.remove();
                  }}
                >
                  {t("team.blocks.remove")}
                </button>
              )}
              <button onClick={() => toggle(r.id, "hist")}>
                {t("team.hist")}
              </button>
            </div>
            {open[r.id] === "text" && (
              <Shown text={r.text} locked={!exportable} />
            )}
            {open[r.id] === "hist" && (
              <History areaId={area.id} itemId={r.id} exportable={exportable} />
            )}
          </li>
        ))}
      </ul>
      {editable && (
        <div className="team-put">
          {kind === "prompts" && (
            <p className="team-note">{t("team.prompts.note")}</p>
          )}
          <select
            aria-label={t(`${k}.pick`)}
            value={pick}
            onChange={(e) => setPick(e.target.value)}
          >
            <option value="">{t(`${k}.pick`)}</option>
            {pickable.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
          <button
            disabled={!pick || store.busy}
            onClick={async () => {
              if (kind === "blocks") {
                const item = library.find((i) => i.id === pick);
                if (item) await store.putBlock(area.id, item);
              } else await store.putPrompt(area.id, pick);
              setPick("");
            }}
          >
            {t("team.blocks.put")}
          </button>
        </div>
      )}
    </div>
  );
}
