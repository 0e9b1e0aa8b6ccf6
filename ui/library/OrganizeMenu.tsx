import { useRef } from "react";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { promptForName } from "../platform/pageDialogs";
import { useTranslate } from "../platform/texts";
import { useDismiss } from "./menus";

export interface ProjectChoice {
  id: string;
  name: string;
}

export function OrganizeMenu({
  item,
  projects,
  onClose,
}: {
  item: LibraryItem;
  projects: ProjectChoice[];
  onClose: () => void;
}) {
  const t = useTranslate();
  const box = useRef<HTMLDivElement>(null);
  const asking = useRef(false);
  useDismiss(box, onClose, asking);
  const folders = useDocStore((s) => s.libFolders);
  const store = useDocStore.getState;
  const moveTo = (folderId: string | null) => {
    store().moveLib(item.id, folderId, null);
    onClose();
  };
  const newFolder = async () => {
    asking.current = true;
    const name = await promptForName(
      t("lib.folderName"),
      t("lib.folderDefault"),
    );
    // The name dialog's own Escape or press must not reach the menu afterwards.
    setTimeout(() => (asking.current = false), 0);
    if (!name) return;
    moveTo(store().addLibFolder(name));
  };
  const scope = item.projectIds ?? [];
  const toggleProject = (id: string) =>
    store().setLibProjects(
      item.id,
      scope.includes(id) ? scope.filter((p) => p !== id) : [...scope, id],
    );
  const mark = (on: boolean) => (
    <span className="org-mark" aria-hidden="true">
      {on ? "✓" : ""}
    </span>
  );
  return (
    <div className="org-menu menu" role="menu" ref={box} data-menu="organize">
      <div className="org-head">{t("lib.folderHead")}</div>
      <button
        role="menuitemradio"
        aria-checked={!item.folderId}
        onClick={() => moveTo(null)}
      >
        {mark(!item.folderId)}
        {t("lib.noFolder")}
      </button>
      {folders.map((f) => (
        <button
          key={f.id}
          role="menuitemradio"
          aria-checked={item.folderId === f.id}
          data-folder={f.id}
          onClick={() => moveTo(f.id)}
        >
          {mark(item.folderId === f.id)}
          {f.name}
        </button>
      ))}
      <button
        role="menuitem"
        data-action="new-folder"
        onClick={() => void newFolder()}
      >
        <span className="org-mark" aria-hidden="true">
          +
        </span>
        {t("lib.newFolderItem")}
      </button>
      {projects.length > 0 && (
        <>
          <div className="org-head">{t("lib.scopeHead")}</div>
          <button
            role="menuitemcheckbox"
            aria-checked={scope.length === 0}
            onClick={() => store().setLibProjects(item.id, [])}
          >
            {mark(scope.length === 0)}
            {t("lib.everywhere")}
          </button>
          {projects.map((p) => (
            <button
              key={p.id}
              role="menuitemcheckbox"
              aria-checked={scope.includes(p.id)}
              data-project={p.id}
              onClick={() => toggleProject(p.id)}
            >
              {mark(scope.includes(p.id))}
              {p.name}
            </button>
          ))}
        </>
      )}
    </div>
  );
}
