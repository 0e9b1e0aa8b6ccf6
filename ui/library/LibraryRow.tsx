import { useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import type { CSSProperties, ReactNode } from "react";
import type { LibraryItem } from "../documents/model";
import { useTranslate } from "../platform/texts";
import { FolderArrowIcon, ShareIcon } from "./icons";

export type RowMenu = "organize" | "share";

export function LibraryRow({
  item,
  inFolder,
  style,
  unused,
  scopeNames,
  menu,
  onUse,
  onMenu,
  onEdit,
  onDelete,
  children,
}: {
  item: LibraryItem;
  inFolder: boolean;
  /** Its place in the list. */
  style: CSSProperties;
  unused: boolean;
  /** The names of the item's projects that still exist. */
  scopeNames: string[];
  menu: RowMenu | null;
  onUse: () => void;
  onMenu: (menu: RowMenu) => void;
  onEdit: () => void;
  onDelete: () => void;
  /** The open menu, drawn at the row. */
  children?: ReactNode;
}) {
  const t = useTranslate();
  const drag = useSortable({ id: item.id });
  const className = [
    "lib-row",
    unused && "unused",
    menu && "menu-open",
    drag.isDragging && "dragging",
    inFolder && "in-folder",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      ref={drag.setNodeRef}
      className={className}
      data-item={item.id}
      data-kind={item.kind}
      // Only the dragged row moves; the others keep their places until the drop.
      data-in={item.folderId ?? "none"}
      style={
        drag.isDragging
          ? {
              ...style,
              transform: CSS.Translate.toString(drag.transform),
              zIndex: 5,
            }
          : menu
            ? { ...style, zIndex: 4 }
            : style
      }
    >
      <span
        ref={drag.setActivatorNodeRef}
        className="grip"
        title={t("side.dragSort")}
        aria-hidden="true"
        {...drag.listeners}
      >
        ⋮⋮
      </span>
      <button
        className="lib-main"
        title={t(
          item.kind === "template" ? "side.openTemplate" : "side.insertBlock",
        )}
        onClick={onUse}
      >
        <span className={`badge ${item.kind}`} aria-hidden="true">
          {item.kind === "template" ? "T" : "B"}
        </span>
        <span className="lib-text">
          <span className="lib-title">{item.title}</span>
          {scopeNames.length > 0 && (
            <span
              className="lib-scope"
              title={t("lib.scopeTip", { names: scopeNames.join(", ") })}
            >
              {scopeNames.join(", ")}
            </span>
          )}
        </span>
      </button>
      <span className="lib-actions">
        <button
          className="icon org-btn"
          title={t("lib.organize")}
          aria-label={t("lib.organize")}
          aria-expanded={menu === "organize"}
          onClick={() => onMenu("organize")}
        >
          <FolderArrowIcon />
        </button>
        <button
          className="icon share-btn"
          title={t("share.menu")}
          aria-label={t("share.menu")}
          aria-expanded={menu === "share"}
          onClick={() => onMenu("share")}
        >
          <ShareIcon />
        </button>
        <button
          className="icon edit-btn"
          title={t("side.edit")}
          aria-label={t("side.edit")}
          onClick={onEdit}
        >
          ✎
        </button>
        <button
          className="icon delete-btn"
          title={t("common.delete")}
          aria-label={t("common.delete")}
          onClick={onDelete}
        >
          ×
        </button>
      </span>
      {children}
    </div>
  );
}
