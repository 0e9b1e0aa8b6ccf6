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
import { useMemo, useState, type ClipboardEvent } from "react";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { referencedBlockIds, tabsUsingBlock } from "../editor/references";
import { promptForName, showBlockInUse, showToast } from "../shell/pageDialogs";
import { BLOCK_PREFIX } from "../share/codes";
import { ImportDialog } from "../share/ImportDialog";
import { ShareMenu } from "../share/ShareMenu";
import { useTranslate } from "../texts";
import { ImportIcon } from "./icons";
import { LibraryFolderHeader } from "./LibraryFolderHeader";
import { LibraryRow, type RowMenu } from "./LibraryRow";
import { OrganizeMenu } from "./OrganizeMenu";
import { dropMove, groupLibrary } from "./visibility";

const DRAG_DISTANCE_PX = 5;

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
  const tabs = useDocStore((s) => s.tabs);
  const [search, setSearch] = useState("");
  const [mode, setMode] = useState<"here" | "all">("here");
  const [menu, setMenu] = useState<{ id: string; kind: RowMenu } | null>(null);
  const [importText, setImportText] = useState<string | null>(null);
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
  const used = useMemo(() => referencedBlockIds(tabs), [tabs]);
  const menuId = menu?.id ?? null;
  const groups = useMemo(
    () =>
      groupLibrary(library, folders, { search, mode, activeProject, menuId }),
    [library, folders, search, mode, activeProject, menuId],
  );
  const projectName = useMemo(
    () => new Map(projects.map((p) => [p.id, p.name])),
    [projects],
  );

  const onDragEnd = ({ active, over }: DragEndEvent) => {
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

  const row = (item: LibraryItem, inFolder: boolean) => {
    const open = menu?.id === item.id ? menu.kind : null;
    const close = () => setMenu((m) => (m?.id === item.id ? null : m));
    return (
      <LibraryRow
        key={item.id}
        item={item}
        inFolder={inFolder}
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
    <div className="lib-panel" onPaste={onPaste} data-panel="library">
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
        onDragEnd={onDragEnd}
      >
        <SortableContext
          items={groups.sortable}
          strategy={verticalListSortingStrategy}
        >
          {groups.folders.map((g) => (
            <div className="lib-group" key={g.folder.id}>
              <LibraryFolderHeader folder={g.folder} count={g.items.length} />
              {g.expanded && g.items.map((item) => row(item, true))}
            </div>
          ))}
          {groups.looseHeader && (
            <LibraryFolderHeader folder={null} count={groups.loose.length} />
          )}
          <div className="lib">
            {groups.loose.map((item) => row(item, false))}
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
