// The main window's ways into the library from the editor: a block or a template from the
// selection or from the whole prompt, and a block used at the cursor.
import type { EditorView } from "@codemirror/view";
import {
  shownTitle,
  type LibraryItem,
  type LibraryItemKind,
  type Tab,
  type TreeNode,
} from "../documents/model";
import { useDocStore } from "../documents/store";
import { insertReference, linkRange, touchesAnchor } from "../editor/anchors";
import { blockRevision } from "../editor/sources";
import { nodePath } from "../library/tree";
import { translate } from "../platform/texts";
import { backend } from "../platform/backend";
import { promptForName } from "../platform/pageDialogs";

const NAME_LIMIT = 40;

/** A name offered for a selected text: its first non-blank line without Markdown marks. */
export function suggestItemName(selected: string): string {
  const line = selected.split("\n").find((l) => /\S/.test(l)) ?? "";
  const name = line.replace(/^[#>*\-\s]+/, "").trim();
  return name.length > NAME_LIMIT
    ? `${name.slice(0, NAME_LIMIT).trimEnd()}…`
    : name;
}

const nameLabel = (kind: LibraryItemKind) =>
  translate(kind === "template" ? "side.nameTemplate" : "side.nameBlock");

const activeTab = () => {
  const { tabs, activeId } = useDocStore.getState();
  return tabs.find((t) => t.id === activeId);
};

/** Saves the selection as a library item; a new block may then replace the selection as its reference. */
export async function saveSelectionAsItem(
  view: EditorView,
  kind: LibraryItemKind,
): Promise<void> {
  const { from, to } = view.state.selection.main;
  const selected = view.state.sliceDoc(from, to);
  if (selected.trim() === "") return;
  const name = await promptForName(
    nameLabel(kind),
    suggestItemName(selected) || (activeTab()?.title ?? ""),
  );
  if (!name) return;
  const item = useDocStore
    .getState()
    .addLib({ kind, title: name, content: selected });
  if (kind === "snippet" && !touchesAnchor(view.state, from, to)) {
    const link = await backend
      .ask(translate("extract.ask", { title: item.title }), {
        title: translate("extract.title"),
        kind: "info",
        okLabel: translate("extract.link"),
        cancelLabel: translate("extract.keep"),
      })
      .catch(() => false);
    if (
      link &&
      view.dom.isConnected &&
      view.state.sliceDoc(from, to) === selected
    )
      linkRange(view, from, to, {
        kind: "block",
        srcId: item.id,
        title: item.title,
        rev: blockRevision(item.version),
      });
  }
  view.focus();
}

/** The toolbar's "add prompt to library": the selection when there is one, else the whole prompt. */
export async function savePromptAsItem(
  view: EditorView | null,
  kind: LibraryItemKind,
): Promise<void> {
  if (view) {
    const { from, to } = view.state.selection.main;
    if (from !== to && view.state.sliceDoc(from, to).trim() !== "")
      return saveSelectionAsItem(view, kind);
  }
  const tab = activeTab();
  if (!tab || tab.content.trim() === "") return;
  const name = await promptForName(nameLabel(kind), tab.title);
  if (!name) return;
  useDocStore.getState().addLib({ kind, title: name, content: tab.content });
}

/** A template opens as a new tab; a block lands at the cursor as a locked reference. */
export function applyLibraryItem(
  view: EditorView | null,
  item: LibraryItem,
): void {
  const store = useDocStore.getState();
  if (item.kind === "template") {
    store.addTab({
      title: translate("side.fromTemplate", { title: item.title }),
      content: item.content,
      autoTitle: true,
    });
    return;
  }
  if (view) {
    insertReference(
      view,
      {
        kind: "block",
        srcId: item.id,
        title: item.title,
        rev: blockRevision(item.version),
      },
      item.content,
    );
    view.focus();
    return;
  }
  const tab = activeTab();
  if (tab) store.updateTab(tab.id, { content: tab.content + item.content });
}

/** The other tabs with content, as the toolbar's tab menu lists them. */
export function referableTabs(
  tabs: Tab[],
  nodes: TreeNode[],
  activeId: string,
): { id: string; label: string }[] {
  return tabs
    .filter((t) => t.id !== activeId && /\S/.test(t.content))
    .map((t) => ({
      id: t.id,
      label:
        t.nodeId !== undefined
          ? nodePath(nodes, tabs, t.nodeId).join(" / ")
          : shownTitle(t.title),
    }));
}
