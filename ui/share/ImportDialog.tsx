import "./share.css";
import { useEffect, useMemo, useRef, useState } from "react";
import { useDocStore } from "../documents/store";
import { isTooLarge, megabytes, SHARE_FILE_MAX } from "../files/limits";
import { openIn, rememberFolder } from "../files/startFolder";
import { backend } from "../platform/backend";
import { Dialog } from "../platform/Dialog";
import { useTranslate } from "../platform/texts";
import type { SharedPack } from "./codes";
import { DiffView } from "./DiffView";
import type { ImportProblem } from "./findCode";
import { parseOffThread } from "../files/offThread";
import { comparePack, importPack, packWork } from "./pack";
import {
  findLibraryMatch,
  importSharedBlock,
  updateFromShared,
  type SharedBlock,
} from "./sharedBlock";

// The field shows at most this much of a long text: a text area takes seconds to lay out a megabyte,
// most of all in short lines. The code is searched for in the whole text all the same.
export const FIELD_SHOWN_MAX = 16 * 1024;
export const FIELD_SHOWN_LINES = 1000;

/** The head of `text` that the field shows, never ending inside a character. */
export function shownInField(text: string): string {
  let end = Math.min(text.length, FIELD_SHOWN_MAX);
  for (let line = 0, at = -1; line < FIELD_SHOWN_LINES; line++) {
    at = text.indexOf("\n", at + 1);
    if (at < 0 || at >= end) break;
    if (line === FIELD_SHOWN_LINES - 1) end = at;
  }
  if (end === text.length) return text;
  const last = text.charCodeAt(end - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? end - 1 : end);
}

const PROBLEM_TEXT = {
  noCode: "import.noCode",
  tooBig: "import.tooBig",
  file: "import.fileFailed",
  fileTooLarge: "import.fileTooLarge",
  invalid: "import.invalid",
} as const;

export function ImportDialog({
  initialText,
  onClose,
  onDone,
}: {
  initialText: string;
  onClose: () => void;
  onDone: (message: string) => void;
}) {
  const t = useTranslate();
  // What is searched for a code, and the part of it the field shows; an edit in the field makes the
  // field's text the one searched.
  const [text, setText] = useState(initialText);
  const [shown, setShown] = useState(() => shownInField(initialText));
  const take = (next: string) => {
    setText(next);
    setShown(shownInField(next));
  };
  const [block, setBlock] = useState<SharedBlock | null>(null);
  const [pack, setPack] = useState<SharedPack | null>(null);
  const [problem, setProblem] = useState<ImportProblem | null>(null);
  const current = useRef(text);
  const input = useRef<HTMLTextAreaElement>(null);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    current.current = text;
    setBlock(null);
    setPack(null);
    let stale = false;
    void parseOffThread({ kind: "code", text }).then((found) => {
      // Only the answer for the text still in the field counts.
      if (stale || current.current !== text) return;
      if ("block" in found) setBlock(found.block);
      else if ("pack" in found) setPack(found.pack);
      setProblem("problem" in found ? found.problem : null);
    });
    return () => {
      stale = true;
    };
  }, [text]);

  const finish = (message: string) => {
    onDone(message);
    onClose();
  };

  const openFile = async () => {
    try {
      const path = await backend.open(
        openIn("share", {
          multiple: false,
          filters: [
            {
              name: t("import.fileFilter"),
              extensions: ["vlshare", "vllib", "txt"],
            },
          ],
        }),
      );
      if (typeof path !== "string") return;
      rememberFolder("share", path);
      take(await backend.readTextFile(path, SHARE_FILE_MAX));
    } catch (e) {
      setProblem(isTooLarge(e) ? "fileTooLarge" : "file");
    }
  };

  return (
    <Dialog
      kind="import-dialog wide"
      title={t("import.title")}
      onClose={onClose}
      data-dialog="import"
    >
      <div className="dialog-body">
        <p className="muted small">{t("import.hint")}</p>
        <textarea
          ref={input}
          className="import-input mono"
          rows={4}
          spellCheck={false}
          placeholder={t("import.placeholder")}
          value={shown}
          onChange={(e) => take(e.target.value)}
        />
        <div className="import-row">
          <button onClick={() => void openFile()} data-action="open-file">
            {t("import.file")}
          </button>
          {problem && (
            <span
              className="import-problem"
              role="status"
              data-problem={problem}
            >
              {t(PROBLEM_TEXT[problem], { n: megabytes(SHARE_FILE_MAX) })}
            </span>
          )}
        </div>
        {pack && <PackPreview pack={pack} onCancel={onClose} onDone={finish} />}
        {block && (
          <BlockPreview block={block} onCancel={onClose} onDone={finish} />
        )}
      </div>
    </Dialog>
  );
}

function useProjects() {
  const nodes = useDocStore((s) => s.nodes);
  return useMemo(
    () =>
      nodes
        .filter((n) => n.kind === "project")
        .map((n) => ({ id: n.id, name: n.name })),
    [nodes],
  );
}

function KindBadge({ kind }: { kind: "snippet" | "template" | "pack" }) {
  const letter = kind === "snippet" ? "B" : kind === "template" ? "T" : "P";
  return (
    <span
      className={`badge ${kind === "snippet" ? "snippet" : "template"}`}
      aria-hidden="true"
    >
      {letter}
    </span>
  );
}

function BlockPreview({
  block,
  onCancel,
  onDone,
}: {
  block: SharedBlock;
  onCancel: () => void;
  onDone: (message: string) => void;
}) {
  const t = useTranslate();
  const library = useDocStore((s) => s.library);
  const folders = useDocStore((s) => s.libFolders);
  const projects = useProjects();
  const [folderId, setFolderId] = useState("");
  const [projectId, setProjectId] = useState("");
  const existing = findLibraryMatch(library, block);
  const same = existing !== undefined && existing.content === block.content;
  // Only the block itself counts its versions as the sender does; a copy imported here counts its own.
  const mine = existing?.id === block.id ? (existing.version ?? 1) : 0;
  const older = !same && mine > block.version;
  const options = {
    folderId: folderId || null,
    projectIds: projectId ? [projectId] : [],
  };
  const adopt = (copy: boolean) => {
    const item = importSharedBlock(block, options, copy);
    onDone(t("import.done", { title: item.title }));
  };

  return (
    <div
      className="import-preview"
      data-preview="block"
      data-match={existing ? (same ? "same" : "changed") : "new"}
    >
      <div className="import-head">
        <KindBadge kind={block.kind} />
        <strong>{block.title}</strong>
        <span className="muted">
          {t(
            block.kind === "template"
              ? "import.kindTemplate"
              : "import.kindBlock",
          )}
          {" · "}
          {t("import.version", { v: block.version })}
        </span>
      </div>
      {!existing && <pre className="import-text mono">{block.content}</pre>}
      {same && <p>{t("import.exists")}</p>}
      {existing && !same && (
        <>
          <p data-older={older || undefined}>
            {older
              ? t("import.older", { mine, v: block.version })
              : t("import.changed")}
          </p>
          <DiffView before={existing.content} after={block.content} />
        </>
      )}
      {!same && (
        <div className="import-where">
          {folders.length > 0 && (
            <label>
              {t("import.folder")}
              <select
                value={folderId}
                onChange={(e) => setFolderId(e.target.value)}
                data-choice="folder"
              >
                <option value="">{t("import.noFolder")}</option>
                {folders.map((f) => (
                  <option key={f.id} value={f.id}>
                    {f.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {projects.length > 0 && (
            <label>
              {t("import.scope")}
              <select
                value={projectId}
                onChange={(e) => setProjectId(e.target.value)}
                data-choice="project"
              >
                <option value="">{t("import.everywhere")}</option>
                {projects.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
      )}
      <div className="dialog-actions">
        <button onClick={onCancel}>{t("common.cancel")}</button>
        {!existing && (
          <button
            className="primary"
            data-action="import"
            onClick={() => adopt(false)}
          >
            {t("import.do")}
          </button>
        )}
        {existing && !same && (
          <>
            <button data-action="keep-copy" onClick={() => adopt(true)}>
              {t("import.keepCopy")}
            </button>
            {/* An older version is offered, not pressed on: cancelling keeps the newer text. */}
            <button
              className={older ? undefined : "primary"}
              data-action="update"
              onClick={() => {
                updateFromShared(existing, block);
                onDone(t("import.updated", { title: existing.title }));
              }}
            >
              {t(older ? "import.takeOlder" : "import.update")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

const STATE_TEXT = {
  new: "import.packNew",
  same: "import.packSame",
  changed: "import.packChanged",
} as const;

function PackPreview({
  pack,
  onCancel,
  onDone,
}: {
  pack: SharedPack;
  onCancel: () => void;
  onDone: (message: string) => void;
}) {
  const t = useTranslate();
  const library = useDocStore((s) => s.library);
  const [update, setUpdate] = useState(true);
  const [prompts, setPrompts] = useState(true);
  const rows = useMemo(() => comparePack(library, pack), [library, pack]);
  const changed = rows.filter((r) => r.state === "changed").length;
  const fresh = rows.some((r) => r.state === "new");
  const work = packWork(pack, rows, update, prompts);

  return (
    <div className="import-preview" data-preview="pack">
      <div className="import-head">
        <KindBadge kind="pack" />
        <strong className="import-pack-title">{pack.title}</strong>
        <span className="muted">
          {t("import.packInfo", {
            n: pack.items.length,
            p: pack.prompts.length,
          })}
        </span>
      </div>
      {pack.description && <p className="muted">{pack.description}</p>}
      <ul className="import-pack-list">
        {rows.map((row) => (
          <li key={row.doc.id} data-state={row.state}>
            <KindBadge kind={row.doc.kind} />
            <span className="import-pack-title">{row.doc.title}</span>
            <span className="import-pack-state">
              {t(STATE_TEXT[row.state])}
            </span>
          </li>
        ))}
      </ul>
      {changed > 0 && (
        <label className="import-check">
          <input
            type="checkbox"
            checked={update}
            onChange={(e) => setUpdate(e.target.checked)}
            data-choice="update"
          />
          {t("import.packUpdate", { n: changed })}
        </label>
      )}
      {pack.prompts.length > 0 && (
        <label className="import-check">
          <input
            type="checkbox"
            checked={prompts}
            onChange={(e) => setPrompts(e.target.checked)}
            data-choice="prompts"
          />
          {t("import.packPrompts", { p: pack.prompts.length })}
        </label>
      )}
      {fresh && (
        <p className="muted small">
          {t("import.packFolder", { name: pack.title })}
        </p>
      )}
      {work === 0 && <p className="muted">{t("import.packNothing")}</p>}
      <div className="dialog-actions">
        <button onClick={onCancel}>{t("common.cancel")}</button>
        <button
          className="primary"
          data-action="import-pack"
          disabled={work === 0}
          onClick={() => {
            const done = importPack(pack, rows, update, prompts);
            onDone(
              t("import.packDone", {
                n: done.added,
                u: done.updated,
                title: pack.title,
              }),
            );
          }}
        >
          {t("import.packDo")}
        </button>
      </div>
    </div>
  );
}
