// The right-hand column: the active tab's variables, the filled result, and copying or saving it.
import { useEffect, useRef, useState } from "react";
import type { Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { showFileError } from "../files/fileErrors";
import { fileTitle } from "../files/names";
import { rememberFolder, saveIn } from "../files/startFolder";
import { backend } from "../shell/backend";
import { currentLanguage, translate, useTranslate } from "../texts";
import {
  estimateTokens,
  fillVariables,
  listVariables,
  shortTokens,
} from "./variables";

export const COPIED_MS = 1200;

export const filledResult = (tab: Pick<Tab, "content" | "vars">) =>
  fillVariables(tab.content, tab.vars);

/** Writes the filled result to the clipboard; answers whether it got there. */
export async function copyResult(tab: Tab): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(filledResult(tab));
    return true;
  } catch {
    return false;
  }
}

/** Saves the filled result as a Markdown or text file the user picks. */
export async function exportResult(tab: Tab): Promise<void> {
  const text = filledResult(tab);
  let path: string | null;
  try {
    path = await backend.save(
      saveIn("result", `${fileTitle(tab)}.md`, {
        filters: [
          { name: "Markdown", extensions: ["md"] },
          { name: "Text", extensions: ["txt"] },
        ],
      }),
    );
  } catch (e) {
    await showFileError(translate("file.dialogFailed"), e);
    return;
  }
  if (!path) return;
  rememberFolder("result", path);
  try {
    await backend.writeTextFile(path, text);
  } catch (e) {
    await showFileError(translate("file.saveFailed"), e);
  }
}

function useCopied() {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (tab: Tab) => {
    if (!(await copyResult(tab))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return { copied, copy };
}

const CopyIcon = () => (
  <svg
    width={16}
    height={16}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.3}
    aria-hidden="true"
  >
    <rect x="5.5" y="5.5" width="8" height="8" rx="1.2" />
    <path d="M10.5 3.5V3a1 1 0 0 0-1-1H3a1 1 0 0 0-1 1v6.5a1 1 0 0 0 1 1h.5" />
  </svg>
);

const ExportIcon = () => (
  <svg
    width={16}
    height={16}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.3}
    aria-hidden="true"
  >
    <path d="M8 2v8M5 5l3-3 3 3M2.5 9.5v3.5h11V9.5" />
  </svg>
);

export interface VariablesPanelProps {
  tab: Tab;
  open: boolean;
  onExpand: () => void;
  /** Image recognitions running now. */
  recognitions?: number;
}

export function VariablesPanel({
  tab,
  open,
  onExpand,
  recognitions = 0,
}: VariablesPanelProps) {
  const t = useTranslate();
  const { copied, copy } = useCopied();
  const names = listVariables(tab.content);
  const openCount = names.filter((n) => !tab.vars[n]).length;
  const result = filledResult(tab);
  const tokens = estimateTokens(result);
  const lang = currentLanguage();
  const num = (n: number) => n.toLocaleString(lang);
  const stats = t("panel.stats", {
    tokens: num(tokens),
    chars: num(result.length),
  });

  if (!open) {
    return (
      <div className="panel-rail">
        <button
          className="rail-var"
          title={
            names.length
              ? t("panel.railVars", { n: names.length, open: openCount })
              : t("panel.railNoVars")
          }
          onClick={onExpand}
        >
          {"{ }"}
          {names.length > 0 &&
            (openCount > 0 ? (
              <span className="badge-open">{openCount}</span>
            ) : (
              <span className="badge-done">✓</span>
            ))}
        </button>
        <div className="rail-spacer" />
        {recognitions > 0 && (
          <span
            className="rail-busy"
            title={t("panel.ocrBusyShort", { n: recognitions })}
          >
            OCR…
          </span>
        )}
        <div className="rail-stats" title={stats}>
          ~{shortTokens(tokens, lang === "en")}
          <small>{t("panel.tokens")}</small>
        </div>
        <button
          className="rail-act primary"
          data-result="copy"
          title={t("panel.copyShort")}
          aria-label={t("common.copy")}
          onClick={() => void copy(tab)}
        >
          {copied ? "✓" : <CopyIcon />}
        </button>
        <button
          className="rail-act"
          data-result="export"
          title={t("panel.exportResult")}
          aria-label={t("panel.exportResult")}
          onClick={() => void exportResult(tab)}
        >
          <ExportIcon />
        </button>
      </div>
    );
  }

  const [before, after] = t("panel.noVars").split("{code}");
  return (
    <>
      <div className="panel-head">
        <span className="menu-title">{t("panel.variables")}</span>
      </div>
      <div className="panel-scroll">
        {names.length === 0 ? (
          <p className="muted">
            {before}
            {after !== undefined && <code>{"{{name}}"}</code>}
            {after}
          </p>
        ) : (
          names.map((name) => (
            <label key={name} className="var">
              <span>{name}</span>
              <textarea
                rows={2}
                data-var={name}
                value={tab.vars[name] ?? ""}
                onChange={(e) =>
                  useDocStore.getState().setVar(tab.id, name, e.target.value)
                }
              />
            </label>
          ))
        )}
        <div className="panel-sechead">{t("panel.result")}</div>
        <pre className="preview" data-result="preview">
          {result}
        </pre>
      </div>
      <div className="panel-footer">
        {recognitions > 0 && (
          <div className="warn">{t("panel.ocrBusy", { n: recognitions })}</div>
        )}
        <div className="stats">
          {stats}
          {openCount > 0 && (
            <span className="warn">
              {t("panel.openCount", { n: openCount })}
            </span>
          )}
        </div>
        <div className="panel-actions">
          <button
            className="primary"
            data-result="copy"
            onClick={() => void copy(tab)}
          >
            {copied ? t("common.copied") : t("common.copy")}
          </button>
          <button
            data-result="export"
            title={t("panel.exportHint")}
            onClick={() => void exportResult(tab)}
          >
            {t("panel.exportResult")}
          </button>
        </div>
      </div>
    </>
  );
}
