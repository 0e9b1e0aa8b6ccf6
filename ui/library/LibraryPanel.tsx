import "./library.css";
import {
  closestCenter,
  DndContext,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import {
  SortableContext,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import {
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type CSSProperties,
  type KeyboardEvent,
  type RefObject,
} from "react";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { referencedBlockIds, tabsUsingBlock } from "../editor/references";
import { promptForName, showBlockInUse, showToast } from "../platform/pageDialogs";
import { BLOCK_PREFIX } from "../share/codes";
import { ImportDialog } from "../share/ImportDialog";
import { ShareMenu } from "../share/ShareMenu";
import { useTranslate } from "../platform/texts";
import { ImportIcon } from "./icons";
import { LibraryFolderHeader } from "./LibraryFolderHeader";
import { LibraryRow, type RowMenu } from "./LibraryRow";
import { OrganizeMenu } from "./OrganizeMenu";
import {
  dropMove,
  entriesInView,
  groupLibrary,
  listEntries,
} from "./visibility";

const DRAG_DISTANCE_PX = 5;
// Rows drawn beyond the visible part, so that a scroll shows no gap before the next frame.
const OVERSCAN_PX = 300;

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

/** The part of the list in view, in the list's own coordinates. */
function useListWindow(list: RefObject<HTMLDivElement | null>) {
  const [win, setWin] = useState({ top: 0, height: 1200 });
  useLayoutEffect(() => {
    const el = list.current;
    const scroller = el && scrollParent(el);
    if (!el || !scroller) return;
    const update = () => {
      const top =
        scroller.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const next = { top: Math.floor(top), height: scroller.clientHeight };
      setWin((w) =>
        w.top === next.top && w.height === next.height ? w : next,
      );
    };
    update();
    scroller.addEventListener("scroll", update, { passive: true });
    const sizes = new ResizeObserver(update);
    sizes.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", update);
      sizes.disconnect();
    };
  }, [list]);
  return win;
}

export function LibraryPanel({
  activeProject,
  onUse,
  onEdit,
}: {
  activeProject: string | null;
  onUse: (item: LibraryItem) => void;
  onEdit: (item: LibraryItem) => void;
}) {
  const t = useTranslate();
  const library = useDocStore((s) => s.library);
  const folders = useDocStore((s) => s.libFolders);
  const nodes = useDocStore((s) => s.nodes);
  // The referenced blocks as one text: typing, which changes the tabs with every key, leaves it alone.
  const usedKey = useDocStore((s) =>
    JSON.stringify([...referencedBlockIds(s.tabs)].sort()),
  );
  const [search, setSearch] = useState("");
  const [mode, setMode] = useState<"here" | "all">("here");
  const [menu, setMenu] = useState<{ id: string; kind: RowMenu } | null>(null);
  const [importText, setImportText] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const win = useListWindow(list);
  const sensors = useSensors(
    useSensor(PointerSensor, {
      activationConstraint: { distance: DRAG_DISTANCE_PX },
    }),
  );

  const projects = useMemo(
    () =>
      nodes
        .filter((n) => n.kind === "project")
        .map((n) => ({ id: n.id, name: n.name })),
    [nodes],
  );
  const used = useMemo(
    () => new Set(JSON.parse(usedKey) as string[]),
    [usedKey],
  );
  const menuId = menu?.id ?? null;
  const groups = useMemo(
    () =>
      groupLibrary(library, folders, { search, mode, activeProject, menuId }),
    [library, folders, search, mode, activeProject, menuId],
  );
  const entries = useMemo(() => listEntries(groups), [groups]);
  const shown = entriesInView(
    entries,
    win.top - OVERSCAN_PX,
    win.height + 2 * OVERSCAN_PX,
    dragging,
  );
  // Only the drawn rows take part in sorting; the drop rule reads the library itself.
  const sortable = shown.flatMap((e) => (e.kind === "row" ? [e.item.id] : []));
  const last = entries[entries.length - 1];
  const total = last ? last.top + last.height : 0;
  const projectName = useMemo(
    () => new Map(projects.map((p) => [p.id, p.name])),
    [projects],
  );

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    setDragging(null);
    const move = dropMove(
      library,
      String(active.id),
      over ? String(over.id) : null,
    );
    if (move)
      useDocStore.getState().moveLib(move.id, move.folderId, move.beforeId);
  };
  const remove = (item: LibraryItem) => {
    const users = tabsUsingBlock(useDocStore.getState().tabs, item.id);
    if (users.length > 0)
      showBlockInUse(
        item.title,
        users.map((tab) => tab.id),
      );
    else useDocStore.getState().removeLib(item.id);
  };
  const newFolder = async () => {
    const name = await promptForName(
      t("lib.folderName"),
      t("lib.folderDefault"),
    );
    if (name) useDocStore.getState().addLibFolder(name);
  };
  const onPaste = (e: ClipboardEvent) => {
    if (importText !== null) return;
    const text = e.clipboardData.getData("text/plain");
    if (!text.includes(BLOCK_PREFIX)) return;
    e.preventDefault();
    setImportText(text);
  };
  // The web view sends no paste event where nothing is editable, so the
  // panel's list and buttons read the clipboard on the paste keys themselves.
  const onKeyDown = (e: KeyboardEvent) => {
    if (importText !== null || !isPasteKey(e) || isTextField(e.target))
      return;
    e.preventDefault();
    void navigator.clipboard.readText().then(
      (text) => {
        if (text.includes(BLOCK_PREFIX)) setImportText(text);
      },
      () => undefined,
    );
  };

  const row = (item: LibraryItem, inFolder: boolean, style: CSSProperties) => {
    const open = menu?.id === item.id ? menu.kind : null;
    const close = () => setMenu((m) => (m?.id === item.id ? null : m));
    return (
      <LibraryRow
        key={item.id}
        item={item}
        inFolder={inFolder}
        style={style}
        unused={item.kind === "template" || !used.has(item.id)}
        scopeNames={(item.projectIds ?? []).flatMap(
          (id) => projectName.get(id) ?? [],
        )}
        menu={open}
        onUse={() => onUse(item)}
        onMenu={(kind) => setMenu(open === kind ? null : { id: item.id, kind })}
        onEdit={() => onEdit(item)}
        onDelete={() => remove(item)}
      >
        {open === "organize" && (
          <OrganizeMenu item={item} projects={projects} onClose={close} />
        )}
        {open === "share" && (
          <ShareMenu
            item={item}
            onClose={close}
            onNote={(msg, error) => showToast(msg, error ? "error" : "ok")}
          />
        )}
      </LibraryRow>
    );
  };

  return (
    <div
      className="lib-panel"
      tabIndex={-1}
      onPaste={onPaste}
      onKeyDown={onKeyDown}
      data-panel="library"
    >
      <div className="lib-top">
        <input
          className="search"
          type="search"
          placeholder={t("side.search")}
          aria-label={t("side.search")}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button
          className="icon lib-newfolder"
          title={t("lib.newFolder")}
          aria-label={t("lib.newFolder")}
          onClick={() => void newFolder()}
        >
          +
        </button>
        <button
          className="icon lib-import"
          title={t("import.button")}
          aria-label={t("import.button")}
          onClick={() => setImportText("")}
        >
          <ImportIcon />
        </button>
      </div>
      {projects.length > 0 && (
        <div
          className="seg lib-scope-seg"
          role="group"
          aria-label={t("lib.scopeFilter")}
        >
          {(["here", "all"] as const).map((m) => (
            <button
              key={m}
              className={mode === m ? "on" : undefined}
              aria-pressed={mode === m}
              onClick={() => setMode(m)}
            >
              {t(m === "here" ? "lib.showHere" : "lib.showAll")}
            </button>
          ))}
        </div>
      )}
      <DndContext
        sensors={sensors}
        collisionDetection={closestCenter}
        onDragStart={({ active }) => setDragging(String(active.id))}
        onDragCancel={() => setDragging(null)}
        onDragEnd={onDragEnd}
      >
        <SortableContext
          items={sortable}
          strategy={verticalListSortingStrategy}
        >
          <div className="lib" ref={list} style={{ height: total }}>
            {shown.map((e) => {
              const style = { top: e.top, height: e.height };
              if (e.kind === "row") return row(e.item, e.inFolder, style);
              return (
                <LibraryFolderHeader
                  key={
                    e.kind === "folder" ? `f:${e.group.folder.id}` : "f:none"
                  }
                  folder={e.kind === "folder" ? e.group.folder : null}
                  count={e.kind === "folder" ? e.group.items.length : e.count}
                  style={style}
                />
              );
            })}
          </div>
        </SortableContext>
      </DndContext>
      {groups.noMatch && (
        <p className="muted small lib-nomatch">{t("lib.noMatch")}</p>
      )}
      {importText !== null && (
        <ImportDialog
          initialText={importText}
          onClose={() => setImportText(null)}
          onDone={(message) => showToast(message, "ok")}
        />
      )}
    </div>
  );
}

function isPasteKey(e: KeyboardEvent): boolean {
  const key = e.key.toLowerCase();
  if (key === "insert") return e.shiftKey && !e.ctrlKey && !e.metaKey;
  return key === "v" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
}

function isTextField(target: EventTarget): boolean {
  return (
    target instanceof HTMLElement &&
    (target.isContentEditable ||
      target instanceof HTMLTextAreaElement ||
      (target instanceof HTMLInputElement &&
        !["button", "checkbox", "radio"].includes(target.type)))
  );
}
