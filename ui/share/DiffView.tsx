import { useMemo } from "react";
import "./share.css";
import { useTranslate } from "../platform/texts";
import { diffViewRows } from "./lineDiff";

const MARKS = { add: "+", del: "\u2212", same: "" } as const;

/** The line differences from `before` to `after`, or nothing when no line changed. */
export function DiffView({ before, after }: { before: string; after: string }) {
  const t = useTranslate();
  const rows = useMemo(() => diffViewRows(before, after), [before, after]);
  if (!rows) return null;
  return (
    <div className="diff-view">
      {rows.map((row, i) =>
        row.kind === "gap" ? (
          <div key={i} className="diff-line gap">
            {t("anc.diffGap", { n: String(row.hidden) })}
          </div>
        ) : (
          <div key={i} className={`diff-line ${row.kind}`}>
            <span className="diff-mark">{MARKS[row.kind]}</span>
            <span className="diff-text">
              {row.text === "" ? " " : row.text}
            </span>
          </div>
        ),
      )}
    </div>
  );
}
