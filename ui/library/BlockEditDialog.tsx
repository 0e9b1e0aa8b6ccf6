import "./library.css";
import { useMemo, useState } from "react";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { applyToBlockReferences } from "../editor/references";
import { Dialog } from "../platform/Dialog";
import { DiffView } from "../share/DiffView";
import { currentLanguage, useTranslate } from "../platform/texts";
import { labelledUses } from "./blockUses";

const HISTORY_KEPT = 100;
const STATE_TEXT = {
  current: "edit.useCurrent",
  outdated: "edit.useOutdated",
  ignored: "edit.useIgnored",
} as const;

export function BlockEditDialog({
  item,
  onSave,
  onClose,
}: {
  item: LibraryItem;
  onSave: (title: string, content: string) => void;
  onClose: () => void;
}) {
  const t = useTranslate();
  const [name, setName] = useState(item.title);
  const [text, setText] = useState(item.content);
  const [usesOpen, setUsesOpen] = useState(false);
  const [histOpen, setHistOpen] = useState(false);
  const [detail, setDetail] = useState<number | null>(null);
  const [note, setNote] = useState("");
  const tabs = useDocStore((s) => s.tabs);
  const nodes = useDocStore((s) => s.nodes);
  const version = item.version ?? 1;
  const uses = useMemo(
    () => labelledUses(tabs, nodes, item),
    [tabs, nodes, item.id, item.kind, item.version],
  );
  const changed = text !== item.content;
  const history = item.history ?? [];
  const when = new Intl.DateTimeFormat(currentLanguage(), {
    dateStyle: "medium",
    timeStyle: "short",
  });

  const submit = () => {
    const title = name.trim();
    if (title) onSave(title, text);
  };
  const blocked = changed
    ? { disabled: true, title: t("edit.usedSaveFirst") }
    : {};
  const affects =
    uses
      .slice(0, 3)
      .map((u) => u.label)
      .join(", ") +
    (uses.length > 3 ? " " + t("edit.more", { n: uses.length - 3 }) : "");

  return (
    <Dialog
      kind="edit-block wide"
      title={item.title}
      onClose={onClose}
      data-dialog="block-edit"
    >
      <form
        className="dialog-body stack"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <label>
          {t("edit.name")}
          <input
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            data-field="name"
          />
        </label>
        <label>
          <span>
            {t("edit.text")}{" "}
            <span className="muted">{t("edit.version", { v: version })}</span>
          </span>
          <textarea
            className="mono"
            rows={12}
            value={text}
            onChange={(e) => setText(e.target.value)}
            data-field="text"
          />
        </label>
        {changed && (
          <p className="warn small" data-note="changed">
            {t("edit.changed", { v: version + 1 })}
            {uses.length > 0 && <> {t("edit.affects", { names: affects })}</>}
          </p>
        )}
        {note && (
          <p className="small" role="status" data-note="restored">
            {note}
          </p>
        )}
        <div className="blockuse-list" data-section="uses">
          {uses.length === 0 ? (
            <span className="muted small">{t("edit.usedNone")}</span>
          ) : (
            <button
              type="button"
              className="hist-toggle"
              aria-expanded={usesOpen}
              onClick={() => setUsesOpen(!usesOpen)}
            >
              {uses.length === 1
                ? t("edit.usedOne")
                : t("edit.usedMany", { n: uses.length })}
            </button>
          )}
          {usesOpen &&
            uses.map((use) => (
              <div
                key={use.id}
                className="use-row"
                data-tab={use.id}
                data-state={use.state}
              >
                <button
                  type="button"
                  {...blocked}
                  onClick={() => {
                    useDocStore.getState().openDoc(use.id);
                    onClose();
                  }}
                >
                  {use.label}
                </button>
                {use.state === "outdated" && (
                  <span className="use-act">
                    <button
                      type="button"
                      data-action="ignore"
                      title={
                        changed ? t("edit.usedSaveFirst") : t("anc.ignoreHint")
                      }
                      disabled={changed}
                      onClick={() =>
                        void applyToBlockReferences(use.id, item.id, "ignore")
                      }
                    >
                      {t("anc.ignore")}
                    </button>
                    <button
                      type="button"
                      className="primary"
                      data-action="update"
                      title={
                        changed ? t("edit.usedSaveFirst") : t("anc.updateHint")
                      }
                      disabled={changed}
                      onClick={() =>
                        void applyToBlockReferences(use.id, item.id, "update")
                      }
                    >
                      {t("anc.update")}
                    </button>
                  </span>
                )}
                <span
                  className={`use-ver ${use.state}${use.state === "outdated" ? " has-act" : ""}`}
                >
                  {t("edit.useVersion", { v: use.rev })}
                  {" · "}
                  <span className={use.state}>
                    {t(STATE_TEXT[use.state], { cur: version })}
                  </span>
                </span>
              </div>
            ))}
        </div>
        <div className="hist" data-section="history">
          <button
            type="button"
            className="hist-toggle"
            aria-expanded={histOpen}
            onClick={() => setHistOpen(!histOpen)}
          >
            {histOpen ? t("hist.hide") : t("hist.show", { n: history.length })}
          </button>
          {histOpen && history.length === 0 && (
            <p className="muted small">{t("hist.empty")}</p>
          )}
          {histOpen && history.length > 0 && (
            <>
              <div className="hist-list">
                {history.map((entry, i) => {
                  const next = i === 0 ? item.content : history[i - 1].content;
                  return (
                    <div
                      key={`${entry.v}:${entry.at}:${i}`}
                      data-entry={entry.v}
                    >
                      <button
                        type="button"
                        aria-expanded={detail === i}
                        onClick={() => setDetail(detail === i ? null : i)}
                      >
                        <strong>{t("hist.entry", { v: entry.v })}</strong>{" "}
                        <span className="muted">
                          {when.format(entry.at)}
                          {" · "}
                          {t("hist.lines", {
                            n: entry.content.split("\n").length,
                          })}
                        </span>
                      </button>
                      {detail === i && (
                        <div className="hist-detail">
                          {entry.content === next ? (
                            <p className="muted small">{t("hist.same")}</p>
                          ) : (
                            <>
                              <p className="small">
                                {t("hist.diff", { v: entry.v + 1 })}
                              </p>
                              <DiffView before={entry.content} after={next} />
                            </>
                          )}
                          <button
                            type="button"
                            data-action="restore"
                            onClick={() => {
                              setText(entry.content);
                              setNote(t("hist.restored", { v: entry.v }));
                            }}
                          >
                            {t("hist.restore")}
                          </button>
                        </div>
                      )}
                    </div>
                  );
                })}
              </div>
              <p className="muted small">
                {t("hist.limit", { n: HISTORY_KEPT })}
              </p>
            </>
          )}
        </div>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" data-action="save">
            {t("common.save")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
