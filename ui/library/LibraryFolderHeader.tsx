import { useDroppable } from "@dnd-kit/core";
import type { CSSProperties } from "react";
import type { LibraryFolder } from "../documents/model";
import { useDocStore } from "../documents/store";
import { promptForName } from "../platform/pageDialogs";
import { useTranslate } from "../platform/texts";
import { FolderIcon } from "./icons";
import { folderTarget } from "./visibility";

/** The header of a folder, or with no folder the header of the items without one. */
export function LibraryFolderHeader({
  folder,
  count,
  style,
}: {
  folder: LibraryFolder | null;
  count: number;
  style: CSSProperties;
}) {
  const t = useTranslate();
  const drop = useDroppable({ id: folderTarget(folder?.id ?? null) });
  const over = drop.isOver ? " over" : "";
  if (!folder) {
    return (
      <div
        ref={drop.setNodeRef}
        className={`lib-group lib-folder none${over}`}
        data-folder="none"
        style={style}
      >
        <span className="lib-folder-name">{t("lib.ungrouped")}</span>
        <span className="lib-folder-count">{count}</span>
      </div>
    );
  }
  const open = folder.open !== false;
  const { toggleLibFolder, renameLibFolder, deleteLibFolder } =
    useDocStore.getState();
  const rename = async () => {
    const name = await promptForName(t("lib.renameFolder"), folder.name);
    if (name) renameLibFolder(folder.id, name);
  };
  return (
    <div
      ref={drop.setNodeRef}
      className={`lib-group lib-folder${over}`}
      data-folder={folder.id}
      style={style}
    >
      <button
        className="icon caret"
        aria-label={t(open ? "tree.collapse" : "tree.expand")}
        aria-expanded={open}
        onClick={() => toggleLibFolder(folder.id)}
      >
        {open ? "▾" : "▸"}
      </button>
      <FolderIcon />
      <button
        className="lib-folder-name"
        onClick={() => toggleLibFolder(folder.id)}
      >
        {folder.name}
      </button>
      <span className="lib-folder-actions">
        <button
          className="icon"
          title={t("tree.rename")}
          aria-label={t("tree.rename")}
          onClick={() => void rename()}
        >
          ✎
        </button>
        <button
          className="icon"
          title={t("lib.deleteFolder")}
          aria-label={t("lib.deleteFolder")}
          data-action="delete-folder"
          onClick={() => deleteLibFolder(folder.id)}
        >
          ×
        </button>
      </span>
      <span className="lib-folder-count">{count}</span>
    </div>
  );
}
