// The loose prompts below the tree: those filed nowhere, open and closed, with filing into the tree.
import { useMemo, useRef, useState } from "react";
import { isWorthKeeping, isOpenTab, shownTitle, type Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { promptForName } from "../platform/pageDialogs";
import { currentLanguage, translate, useTranslate } from "../platform/texts";
import { useDismiss } from "./ProjectTree";
import { useShownRange } from "./shownRange";
import { fileTargets } from "./tree";

/** The search field shows only past this many loose prompts. */
export const SEARCH_FROM = 6;
const SUB_CHARS = 90;

/** Loose tabs worth keeping: open ones in store order, then closed ones newest first. */
export function looseTabs(tabs: Tab[]): Tab[] {
  const loose = tabs.filter((t) => t.nodeId === undefined && isWorthKeeping(t));
  const open = loose.filter(isOpenTab);
  const closed = loose
    .filter((t) => !isOpenTab(t))
    .sort((a, b) => (b.closedAt ?? 0) - (a.closedAt ?? 0));
  return [...open, ...closed];
}

export function matchLoose(tabs: Tab[], search: string): Tab[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return tabs;
  return tabs.filter(
    (t) =>
      shownTitle(t.title).toLowerCase().includes(needle) ||
      t.content.toLowerCase().includes(needle),
  );
}

/** The first non-blank line, trimmed and cut, or "–". */
export function firstLine(content: string): string {
  const line = content.split("\n").find((l) => l.trim() !== "");
  return line === undefined ? "–" : line.trim().slice(0, SUB_CHARS);
}

function closedTip(closedAt: number | undefined): string {
  const time =
    closedAt === undefined
      ? ""
      : new Date(closedAt).toLocaleString(currentLanguage(), {
          dateStyle: "short",
          timeStyle: "short",
        });
  return translate("explorer.closedTip", { time });
}

const FolderIcon = () => (
  <svg
    width={14}
    height={14}
    viewBox="0 0 14 14"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.2}
    aria-hidden="true"
  >
    <path d="M1.5 3.5a1 1 0 0 1 1-1h3l1.2 1.5h4.8a1 1 0 0 1 1 1v5.5a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1Z" />
  </svg>
);

function FileMenu({ tabId, onClose }: { tabId: string; onClose: () => void }) {
  const t = useTranslate();
  const nodes = useDocStore((s) => s.nodes);
  const targets = useMemo(() => fileTargets(nodes), [nodes]);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Every container of the tree is offered: only those in view are drawn.
  const [first, last, pitch] = useShownRange(list, targets.length);
  useDismiss(box, onClose, `file:${tabId}`);
  return (
    <div ref={box} className="menu file-menu" role="menu" data-menu="file-to">
      <div className="file-menu-head">{t("explorer.fileTo")}</div>
      {targets.length === 0 ? (
        <div className="file-menu-empty">{t("explorer.noTarget")}</div>
      ) : (
        <div
          ref={list}
          style={{
            paddingTop: first * pitch,
            paddingBottom: (targets.length - last) * pitch,
          }}
        >
          {targets.slice(first, last).map(({ node, depth }) => (
            <button
              key={node.id}
              role="menuitem"
              data-target={node.id}
              style={{ paddingLeft: 10 + 14 * depth }}
              onClick={() => {
                onClose();
                useDocStore.getState().attachTab(tabId, node.id);
              }}
            >
              {node.kind === "project" ? "◈ " : "▸ "}
              {node.name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function PromptExplorer({ canFile }: { canFile: boolean }) {
  const t = useTranslate();
  const tabs = useDocStore((s) => s.tabs);
  const activeId = useDocStore((s) => s.activeId);
  const [search, setSearch] = useState("");
  const [menuFor, setMenuFor] = useState<string | null>(null);

  const loose = useMemo(() => looseTabs(tabs), [tabs]);
  const searching = loose.length >= SEARCH_FROM;
  const shown = useMemo(
    () => (searching ? matchLoose(loose, search) : loose),
    [loose, search, searching],
  );

  const rename = async (tab: Tab) => {
    const name = await promptForName(translate("tabs.renamePrompt"), shownTitle(tab.title));
    if (name) useDocStore.getState().updateTab(tab.id, { title: name });
  };
  const remove = async (tab: Tab) => {
    const yes = await backend
      .ask(translate("explorer.deleteAsk", { title: tab.title }), {
        title: translate("explorer.deleteTitle"),
        kind: "warning",
        okLabel: translate("common.delete"),
        cancelLabel: translate("common.cancel"),
      })
      .catch(() => false);
    if (yes) useDocStore.getState().deleteTab(tab.id);
  };

  return (
    <div className="loose" data-explorer="">
      <div className="loose-head" title={t("explorer.looseHint")}>
        {t("explorer.loose")}
      </div>
      {searching && (
        <input
          className="search"
          type="search"
          placeholder={t("explorer.search")}
          aria-label={t("explorer.search")}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      )}
      {loose.length === 0 ? (
        <p className="loose-empty">{t("explorer.emptyLoose")}</p>
      ) : shown.length === 0 ? (
        <p className="loose-empty">{t("explorer.noMatch")}</p>
      ) : (
        shown.map((tab) => {
          const open = isOpenTab(tab);
          const menuOpen = menuFor === tab.id;
          const className = [
            "loose-row",
            open && tab.id === activeId && "active",
            !open && "closed",
            menuOpen && "menu-open",
          ]
            .filter(Boolean)
            .join(" ");
          return (
            <div key={tab.id} className="loose-item">
              <div
                className={className}
                data-tab={tab.id}
                title={open ? t("explorer.openTip") : closedTip(tab.closedAt)}
                onClick={() => useDocStore.getState().openDoc(tab.id)}
              >
                <span
                  className={`tdot${open ? "" : " hollow"}`}
                  aria-hidden="true"
                />
                <span className="loose-main">
                  <span className="loose-title">{shownTitle(tab.title)}</span>
                  <span className="loose-sub">{firstLine(tab.content)}</span>
                </span>
                <span
                  className="loose-actions"
                  onClick={(e) => e.stopPropagation()}
                >
                  {canFile && (
                    <button
                      className="icon"
                      data-act="file"
                      data-opens={`file:${tab.id}`}
                      title={t("explorer.file")}
                      aria-label={t("explorer.file")}
                      aria-haspopup="menu"
                      aria-expanded={menuOpen}
                      onClick={() => setMenuFor(menuOpen ? null : tab.id)}
                    >
                      <FolderIcon />
                    </button>
                  )}
                  <button
                    className="icon"
                    data-act="rename"
                    title={t("tree.rename")}
                    aria-label={t("tree.rename")}
                    onClick={() => void rename(tab)}
                  >
                    ✎
                  </button>
                  <button
                    className="icon"
                    data-act="delete"
                    title={t("explorer.delete")}
                    aria-label={t("explorer.delete")}
                    onClick={() => void remove(tab)}
                  >
                    ×
                  </button>
                </span>
              </div>
              {menuOpen && canFile && (
                <FileMenu tabId={tab.id} onClose={() => setMenuFor(null)} />
              )}
            </div>
          );
        })
      )}
    </div>
  );
}
