// The project tree in the sidebar: its top bar, the rows with their actions and add menu, and
// dragging rows to file and order them. Everything it changes goes through the document store.
import {
  DndContext,
  PointerSensor,
  useDraggable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import {
  memo,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { create } from "zustand";
import { shownTitle, type TreeNode, type TreeNodeKind } from "../documents/model";
import { useDocStore } from "../documents/store";
import { chooseProjectFile, exportProject } from "../files/fileActions";
import { backend } from "../platform/backend";
import { promptForName } from "../platform/pageDialogs";
import { translate, useTranslate } from "../platform/texts";
import {
  deleteCount,
  dropTarget,
  flattenTree,
  nodePath,
  type DropHint,
} from "./tree";
import { useShownRange } from "./shownRange";

/** A drag starts only past this distance, so that a click still opens or toggles. */
export const DRAG_START_PX = 6;

interface FiledTab {
  id: string;
  title: string;
  open: boolean;
  nodeId: string;
}

/**
 * The filed tabs as one compact text: typing in a prompt changes no part of it, so the tree does
 * not draw itself again for every key.
 */
export function filedTabsKey(
  tabs: readonly {
    id: string;
    title: string;
    open?: boolean;
    nodeId?: string;
  }[],
): string {
  const parts: (string | number)[] = [];
  for (const t of tabs)
    if (t.nodeId !== undefined)
      parts.push(t.id, t.title, t.open === false ? 0 : 1, t.nodeId);
  return JSON.stringify(parts);
}

function readFiledKey(key: string): FiledTab[] {
  const parts = JSON.parse(key) as (string | number)[];
  const list: FiledTab[] = [];
  for (let i = 0; i + 3 < parts.length; i += 4)
    list.push({
      id: parts[i] as string,
      title: parts[i + 1] as string,
      open: parts[i + 2] === 1,
      nodeId: parts[i + 3] as string,
    });
  return list;
}

/** The drop hint shown while dragging: kept apart so that only the marked rows draw again. */
const useDropHint = create<{ targetId: string | null; hint: DropHint | null }>(
  () => ({ targetId: null, hint: null }),
);
const clearHint = () => useDropHint.setState({ targetId: null, hint: null });

/** The question before deleting a node, in the words of its kind and what it holds. */
export function deleteQuestion(
  nodes: TreeNode[],
  label: string,
  node: TreeNode,
): string {
  let detail: string;
  let what: string;
  if (node.kind === "prompt") {
    detail = translate("tree.deleteContent");
    what = translate("tree.whatPrompt", { name: label });
  } else {
    const n = deleteCount(nodes, node.id);
    detail =
      n === 0
        ? translate("tree.deleteEmpty")
        : n === 1
          ? translate("tree.deleteContainsOne")
          : translate("tree.deleteContainsMany", { n });
    what = translate(
      node.kind === "project" ? "tree.whatProject" : "tree.whatFolder",
      { name: node.name },
    );
  }
  // The name goes in last, so that braces in it are never taken for a placeholder.
  return translate("tree.deleteAsk", { detail, what });
}

const RENAME_ASK: Record<TreeNodeKind, string> = {
  prompt: "tree.renamePrompt",
  folder: "tree.renameFolder",
  project: "tree.renameProject",
};

export function TreeIcon({ kind }: { kind: TreeNodeKind }) {
  const common = {
    width: 14,
    height: 14,
    viewBox: "0 0 14 14",
    fill: "none",
    stroke: "currentColor",
    strokeWidth: 1.2,
    strokeLinejoin: "round" as const,
    "aria-hidden": true,
    className: "ticon",
  };
  if (kind === "project")
    return (
      <svg {...common}>
        <path d="M7 1.5 12.5 4.5v5L7 12.5 1.5 9.5v-5Z" />
        <path d="M1.5 4.5 7 7.5l5.5-3M7 7.5v5" />
      </svg>
    );
  if (kind === "folder")
    return (
      <svg {...common}>
        <path d="M1.5 3.5a1 1 0 0 1 1-1h3l1.2 1.5h4.8a1 1 0 0 1 1 1v5.5a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1Z" />
      </svg>
    );
  return (
    <svg {...common}>
      <path d="M3 1.5h5.5L11 4v8.5H3Z" />
      <path d="M5 6h4M5 8h4M5 10h2.5" />
    </svg>
  );
}

export interface TreeRowProps {
  node: TreeNode;
  depth: number;
  label: string;
  tooltip: string;
  active: boolean;
  tabOpen: boolean;
  hint: DropHint | null;
  menuOpen: boolean;
  /** Offered in the add menu only while the active tab is loose. */
  canAttach: boolean;
  dragging?: boolean;
  onClick: (node: TreeNode) => void;
  onToggle: (node: TreeNode) => void;
  onMenu: (node: TreeNode) => void;
  onRename: (node: TreeNode, label: string) => void;
  onDelete: (node: TreeNode, label: string) => void;
  onNewPrompt: (node: TreeNode) => void;
  onNewFolder: (node: TreeNode) => void;
  onAttach: (node: TreeNode) => void;
  onExport: (node: TreeNode) => void;
  /** The drag sensor's handlers and attributes, spread on the row. */
  dragProps?: Record<string, unknown>;
  rowRef?: (el: HTMLElement | null) => void;
}

// Presses on the actions and the menu belong to them: no drag, no click on the row.
const keepPress = {
  onPointerDown: (e: { stopPropagation: () => void }) => e.stopPropagation(),
  onClick: (e: { stopPropagation: () => void }) => e.stopPropagation(),
};

export const TreeRow = memo(function TreeRow(p: TreeRowProps) {
  const t = useTranslate();
  const { node } = p;
  const container = node.kind !== "prompt";
  const expanded = node.open !== false;
  const className = [
    "tree-row",
    node.kind,
    p.active && "active",
    p.dragging && "dragging",
    p.hint && `hint-${p.hint}`,
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div className="tree-item">
      <div
        ref={p.rowRef}
        {...p.dragProps}
        className={className}
        style={{ paddingLeft: 6 + 14 * p.depth }}
        data-node={node.id}
        data-kind={node.kind}
        title={p.tooltip}
        onClick={() => p.onClick(node)}
      >
        {container ? (
          <button
            className="icon caret"
            {...keepPress}
            onClick={(e) => {
              e.stopPropagation();
              p.onToggle(node);
            }}
            aria-label={t(expanded ? "tree.collapse" : "tree.expand")}
            aria-expanded={expanded}
          >
            {expanded ? "▾" : "▸"}
          </button>
        ) : (
          <span className="caret" aria-hidden="true" />
        )}
        <TreeIcon kind={node.kind} />
        <span className="tname">{p.label}</span>
        {p.tabOpen && (
          <span
            className="tdot"
            title={t("tree.open")}
            aria-label={t("tree.open")}
          />
        )}
        <span className="tactions" {...keepPress}>
          {node.kind === "project" && (
            <RowAction
              act="export"
              label={t("tree.exportProject")}
              onClick={() => p.onExport(node)}
            >
              ⤓
            </RowAction>
          )}
          {container && (
            <RowAction
              act="add"
              label={t("tree.add")}
              onClick={() => p.onMenu(node)}
              expanded={p.menuOpen}
              opens={`add:${node.id}`}
            >
              ＋
            </RowAction>
          )}
          <RowAction
            act="rename"
            label={t("tree.rename")}
            onClick={() => p.onRename(node, p.label)}
          >
            ✎
          </RowAction>
          <RowAction
            act="delete"
            label={t("tree.delete")}
            onClick={() => p.onDelete(node, p.label)}
          >
            ×
          </RowAction>
        </span>
      </div>
      {p.menuOpen && (
        <AddMenu
          opener={`add:${node.id}`}
          onClose={() => p.onMenu(node)}
          items={[
            ["newPrompt", t("tree.newPrompt"), () => p.onNewPrompt(node)],
            ["newFolder", t("tree.newFolder"), () => p.onNewFolder(node)],
            ...(p.canAttach
              ? [["attach", t("tree.attach"), () => p.onAttach(node)] as const]
              : []),
          ]}
        />
      )}
    </div>
  );
});

function RowAction({
  act,
  label,
  onClick,
  expanded,
  opens,
  children,
}: {
  act: string;
  label: string;
  onClick: () => void;
  expanded?: boolean;
  opens?: string;
  children: ReactNode;
}) {
  return (
    <button
      className="icon"
      data-act={act}
      data-opens={opens}
      title={label}
      aria-label={label}
      {...(expanded !== undefined
        ? { "aria-haspopup": "menu" as const, "aria-expanded": expanded }
        : {})}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

/**
 * Closes on a press outside `box` or on Escape. A press on the button that opened it (marked
 * `data-opens` = `opener`) is left to that button, which closes it by itself.
 */
export function useDismiss(
  box: React.RefObject<HTMLElement | null>,
  onClose: () => void,
  opener: string,
) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (box.current?.contains(target)) return;
      if (
        target?.closest?.("[data-opens]")?.getAttribute("data-opens") === opener
      )
        return;
      close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close.current();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [box, opener]);
}

function AddMenu({
  items,
  onClose,
  opener,
}: {
  items: (readonly [string, string, () => void])[];
  onClose: () => void;
  opener: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose, opener);
  return (
    <div
      ref={box}
      className="menu tree-menu"
      role="menu"
      data-menu="tree-add"
      onPointerDown={(e) => e.stopPropagation()}
    >
      {items.map(([id, label, run]) => (
        <button key={id} role="menuitem" data-item={id} onClick={run}>
          {label}
        </button>
      ))}
    </div>
  );
}

/** A row with the drag sensor and its own slice of the drop hint. */
function DraggableRow(
  props: Omit<TreeRowProps, "hint" | "dragging" | "dragProps" | "rowRef">,
) {
  const { attributes, listeners, setNodeRef, isDragging } = useDraggable({
    id: props.node.id,
  });
  const id = props.node.id;
  const hint = useDropHint((s) => (s.targetId === id ? s.hint : null));
  const dragProps = useMemo(
    () => ({ ...attributes, ...listeners }),
    [attributes, listeners],
  );
  return (
    <TreeRow
      {...props}
      hint={hint}
      dragging={isDragging}
      dragProps={dragProps}
      rowRef={setNodeRef}
    />
  );
}

async function askName(label: string, initial: string) {
  return promptForName(translate(label), translate(initial));
}

/** Handlers that read the store when they run: the same functions for every row, for ever. */
const rowActions = {
  onClick: (node: TreeNode) => {
    const store = useDocStore.getState();
    if (node.kind === "prompt") {
      if (node.tabId !== undefined) store.openDoc(node.tabId);
    } else store.toggleNode(node.id);
  },
  onToggle: (node: TreeNode) => useDocStore.getState().toggleNode(node.id),
  onRename: async (node: TreeNode, label: string) => {
    const name = await promptForName(translate(RENAME_ASK[node.kind]), label);
    if (name) useDocStore.getState().renameNode(node.id, name);
  },
  onDelete: async (node: TreeNode, label: string) => {
    const { nodes } = useDocStore.getState();
    const yes = await backend
      .ask(deleteQuestion(nodes, label, node), {
        title: translate("tree.deleteTitle"),
        kind: "warning",
        okLabel: translate("common.delete"),
        cancelLabel: translate("common.cancel"),
      })
      .catch(() => false);
    if (yes) useDocStore.getState().deleteNode(node.id);
  },
  onExport: (node: TreeNode) => void exportProject(node.id),
};

export function TreeTopBar() {
  const t = useTranslate();
  return (
    <div className="tree-top">
      <button
        className="tree-new"
        data-act="newProject"
        title={t("tree.newProjectHint")}
        onClick={async () => {
          const name = await askName("tree.nameProject", "tree.defaultProject");
          if (name) useDocStore.getState().addProject(name);
        }}
      >
        {t("tree.newProject")}
      </button>
      <button
        data-act="importProject"
        title={t("tree.importProjectHint")}
        onClick={() => void chooseProjectFile()}
      >
        {t("tree.importProject")}
      </button>
    </div>
  );
}

/**
 * The running drag: the dragged row's rectangle when it started and the pointer then and now. The
 * row's translated rectangle is the first moved by what the pointer moved since; the row under the
 * pointer is the target. The mark follows every pointer event at once, not a frame later.
 */
interface Drag {
  id: string;
  top: number;
  height: number;
  startY: number;
  x: number;
  y: number;
}
let drag: Drag | null = null;

function dropOfDrag(d: Drag) {
  const under = targetUnder(
    { top: d.top + d.y - d.startY, height: d.height },
    { x: d.x, y: d.y },
  );
  return under
    ? dropTarget(useDocStore.getState().nodes, d.id, under.id, under.ratio)
    : null;
}

function followPointer(e: PointerEvent) {
  if (!drag) return;
  drag.x = e.clientX;
  drag.y = e.clientY;
  const drop = dropOfDrag(drag);
  const targetId = drop?.targetId ?? null;
  const hint = drop?.hint ?? null;
  const shown = useDropHint.getState();
  if (shown.targetId !== targetId || shown.hint !== hint)
    useDropHint.setState({ targetId, hint });
}

function stopFollowing() {
  window.removeEventListener("pointermove", followPointer, true);
  drag = null;
  clearHint();
}

/** The row under the pointer and where the dragged row's centre lies in it. */
export function targetUnder(
  dragged: { top: number; height: number } | null,
  at: { x: number; y: number } | null,
): { id: string; ratio: number } | null {
  if (!dragged || !at) return null;
  const row = document
    .elementFromPoint(at.x, at.y)
    ?.closest<HTMLElement>(".tree-row[data-node]");
  const id = row?.dataset.node;
  if (!row || !id) return null;
  const box = row.getBoundingClientRect();
  if (box.height <= 0) return null;
  return {
    id,
    ratio: (dragged.top + dragged.height / 2 - box.top) / box.height,
  };
}

export function ProjectTree() {
  const t = useTranslate();
  const nodes = useDocStore((s) => s.nodes);
  const activeId = useDocStore((s) => s.activeId);
  const filedKey = useDocStore((s) => filedTabsKey(s.tabs));
  const [menuFor, setMenuFor] = useState<string | null>(null);

  const filed = useMemo(() => readFiledKey(filedKey), [filedKey]);
  const rows = useMemo(() => flattenTree(nodes), [nodes]);
  const byTab = useMemo(() => new Map(filed.map((f) => [f.id, f])), [filed]);
  const activeLoose = !byTab.has(activeId);
  const listRef = useRef<HTMLDivElement>(null);
  const [first, last, pitch] = useShownRange(listRef, rows.length);

  const menuActions = useMemo(
    () => ({
      onMenu: (node: TreeNode) =>
        setMenuFor((open) => (open === node.id ? null : node.id)),
      onNewPrompt: async (node: TreeNode) => {
        setMenuFor(null);
        const name = await askName("tree.namePrompt", "tree.defaultPrompt");
        if (name) useDocStore.getState().addPrompt(node.id, name);
      },
      onNewFolder: async (node: TreeNode) => {
        setMenuFor(null);
        const name = await askName("tree.nameFolder", "tree.defaultFolder");
        if (name) useDocStore.getState().addFolder(node.id, name);
      },
      onAttach: (node: TreeNode) => {
        setMenuFor(null);
        const { activeId: id, attachTab } = useDocStore.getState();
        attachTab(id, node.id);
      },
    }),
    [],
  );

  const sensors = useSensors(
    useSensor(PointerSensor, {
      activationConstraint: { distance: DRAG_START_PX },
    }),
  );

  useEffect(() => stopFollowing, []);

  const onDragStart = (e: DragStartEvent) => {
    const down = e.activatorEvent as PointerEvent;
    const id = String(e.active.id);
    const row = [
      ...document.querySelectorAll<HTMLElement>(".tree-row[data-node]"),
    ].find((el) => el.dataset.node === id);
    const box = row?.getBoundingClientRect();
    if (!box) return;
    drag = {
      id,
      top: box.top,
      height: box.height,
      startY: down.clientY,
      x: down.clientX,
      y: down.clientY,
    };
    window.addEventListener("pointermove", followPointer, true);
  };
  const onDragEnd = (e: DragEndEvent) => {
    const drop =
      drag && drag.id === String(e.active.id) ? dropOfDrag(drag) : null;
    stopFollowing();
    if (drop)
      useDocStore
        .getState()
        .moveNode(String(e.active.id), drop.parentId, drop.beforeId);
  };

  if (rows.length === 0)
    return (
      <div className="tree" data-tree="">
        <p className="tree-empty">{t("tree.empty")}</p>
      </div>
    );

  return (
    <div className="tree" data-tree="">
      <DndContext
        sensors={sensors}
        onDragStart={onDragStart}
        onDragEnd={onDragEnd}
        onDragCancel={stopFollowing}
      >
        <div
          ref={listRef}
          className="tree-rows"
          role="tree"
          // The rows out of view are blank space of their height: the list scrolls as a whole.
          style={{
            paddingTop: first * pitch,
            paddingBottom: (rows.length - last) * pitch,
          }}
        >
          {rows.slice(first, last).map(({ node, depth }) => {
            const tab =
              node.kind === "prompt" && node.tabId !== undefined
                ? byTab.get(node.tabId)
                : undefined;
            const label =
              node.kind === "prompt" ? (tab ? shownTitle(tab.title) : "?") : node.name;
            return (
              <DraggableRow
                key={node.id}
                node={node}
                depth={depth}
                label={label}
                // Only the row's own node can be a prompt: its tab is all the path needs.
                tooltip={nodePath(nodes, tab ? [tab] : [], node.id).join(" / ")}
                active={tab !== undefined && tab.id === activeId}
                tabOpen={tab?.open ?? false}
                menuOpen={menuFor === node.id}
                canAttach={menuFor === node.id && activeLoose}
                {...rowActions}
                {...menuActions}
              />
            );
          })}
        </div>
      </DndContext>
    </div>
  );
}
