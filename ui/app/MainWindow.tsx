import type { EditorView } from "@codemirror/view";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { useAiEntry } from "../ai/useAiEntry";
import { toggleDictation, useDictationTriggers } from "../dictation/dictation";
import { SpeechSetupDialog } from "../dictation/SpeechSetupDialog";
import { useSpeechStore } from "../dictation/store";
import {
  isOpenTab,
  type Anchor,
  type LibraryItem,
  type Tab,
} from "../documents/model";
import { flushSaves, useDocStore, type DocStore } from "../documents/store";
import { startSync } from "../sync/store";
import { Editor, type EditorProps } from "../editor/Editor";
import { EditorContextMenu } from "../editor/EditorContextMenu";
import { EditorToolbar, type EditorToolbarProps } from "../editor/EditorToolbar";
import { exportPrompt, openFiles } from "../files/fileActions";
import { ProjectTree, TreeTopBar } from "../library/ProjectTree";
import { PromptExplorer } from "../library/PromptExplorer";
import { makeVariable } from "../editor/makeVariable";
import {
  insertTabReference,
  registerEditorView,
  setImageZoom,
  storeAnchors,
  storeEdit,
} from "../editor/references";
import {
  copyResult,
  exportResult,
  VariablesPanel,
} from "../editor/VariablesPanel";
import { pickEditorScheme } from "../editor/schemes";
import { useEditorSettings } from "../editor/settings";
import { useThemeStore } from "../editor/theme";
import { insertImageWithText } from "../ocr/insert";
import { useQuickSettings } from "../quick/settings";
import { SettingsDialog } from "../settings/SettingsDialog";
import { TeamDialog } from "../team/TeamDialog";
import { startTeam } from "../team/store";
import { AboutDialog, startUpdateSchedule, useUpdateStore } from "../updates";
import { translate, useLangStore, useTranslate } from "../platform/texts";
import { StarterDialog } from "../starter/StarterDialog";
import { BlockEditDialog } from "../library/BlockEditDialog";
import { BlockInUseDialog } from "../library/BlockInUseDialog";
import { savedFields } from "../library/blockUses";
import { LibraryPanel } from "../library/LibraryPanel";
import { projectOf } from "../library/tree";
import { PaneIcon, ProjectsIcon } from "./icons";
import {
  itemInitials,
  itemsForTab,
  panelOpenSetting,
  readSideMode,
  sideModeSetting,
  sideOpenSetting,
  type SideMode,
} from "./layout";
import type { Setting } from "../platform/settings";
import { backend } from "../platform/backend";
import {
  applyLibraryItem as useLibraryItem,
  referableTabs,
  saveSelectionAsItem,
  savePromptAsItem,
} from "./libraryActions";
import { MainMenu } from "./MainMenu";
import { NamePromptDialog } from "./NamePromptDialog";
import { showToast } from "../platform/pageDialogs";
import { SavedNote, showSavedNote } from "./savedNote";
import { useWindowShortcuts } from "./shortcuts";
import { reopenClosedTab } from "../documents/reopen";
import { TabBar } from "./TabBar";
import { ToastHost } from "./ToastHost";
import { inputDelivered } from "../platform/pendingInput";
import { windowOps, type CloseRequest } from "../platform/windowOps";

// A save that hangs must not hold the close for ever; the shell gives up on a silent page a little later.
export const CLOSE_FLUSH_LIMIT_MS = 5000;

let closing = false;
let asking = false;

function flushWithin(ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    flushSaves().then(
      (saved) => {
        clearTimeout(timer);
        resolve(saved);
      },
      () => {
        clearTimeout(timer);
        resolve(false);
      },
    );
  });
}

/**
 * Saves first and closes once everything is written. When something could not
 * be written, the window stays open and the user decides whether to close
 * anyway; a close never drops work without asking.
 */
export async function handleCloseRequest(
  request: CloseRequest = { keys: 0, hidden: false },
): Promise<void> {
  // The question is on screen: keep the window while the user answers it.
  if (asking) return void windowOps.keepOpen().catch(() => {});
  if (closing) return;
  closing = true;
  try {
    // What was typed before the request belongs to what is saved.
    await inputDelivered(request.keys);
    const saved = await flushWithin(CLOSE_FLUSH_LIMIT_MS);
    // With background running on, the shell has hidden the window instead; a logout closes it all the same.
    if (request.hidden) return;
    if (saved) {
      await windowOps.destroy();
      return;
    }
    await windowOps.keepOpen().catch(() => {});
    showToast(translate("store.saveFailed"), "error");
    asking = true;
    const close = await backend
      .ask(translate("store.closeUnsaved"), {
        kind: "warning",
        okLabel: translate("store.closeAnyway"),
        cancelLabel: translate("store.keepOpen"),
      })
      .catch(() => false);
    asking = false;
    if (close) await windowOps.destroy();
  } finally {
    closing = false;
    asking = false;
  }
}

function useStartup() {
  const lang = useLangStore((s) => s.lang);
  // The tray menu's labels come from the page, in the language in force.
  useEffect(() => {
    void useQuickSettings.getState().apply();
  }, [lang]);

  useEffect(() => {
    useDocStore
      .getState()
      .init()
      .catch((e) => console.error("the documents could not be loaded:", e));

    let stop: (() => void) | null = null;
    let gone = false;
    windowOps
      .onCloseRequested((request) => void handleCloseRequest(request))
      .then(
        (unlisten) => (gone ? unlisten() : (stop = unlisten)),
        () => {},
      );
    const onPageHide = () => void flushSaves();
    window.addEventListener("pagehide", onPageHide);
    return () => {
      gone = true;
      stop?.();
      window.removeEventListener("pagehide", onPageHide);
    };
  }, []);
}

function useFlag(setting: Setting<boolean>) {
  const [on, setOn] = useState(() => setting.read());
  const set = useCallback(
    (next: boolean) => {
      setOn(next);
      setting.write(next);
    },
    [setting],
  );
  return [on, set] as const;
}

export function MainWindow() {
  const t = useTranslate();
  useStartup();
  const ready = useDocStore((s) => s.ready);
  const loadError = useDocStore((s) => s.loadError);
  const starter = useDocStore((s) => s.starter);
  // Typing changes the active tab's text with every key: the window itself follows only what the
  // keys leave alone, and the editor, the toolbar and the panel follow the text on their own.
  const activeTab = useDocStore(useShallow(activeTabShape));
  const referable = useReferableTabs();
  const activeId = useDocStore((s) => s.activeId);
  const library = useDocStore((s) => s.library);
  const nodes = useDocStore((s) => s.nodes);
  const rev = useDocStore((s) => s.rev[s.activeId] ?? 0);
  const settings = useEditorSettings();
  const theme = useThemeStore((s) => s.theme);

  const [sideOpen, setSideOpen] = useFlag(sideOpenSetting);
  const [panelOpen, setPanelOpen] = useFlag(panelOpenSetting);
  const [sideMode, setSideModeState] = useState<SideMode>(readSideMode);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [teamOpen, setTeamOpen] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const latestUpdate = useUpdateStore((s) => s.latest);
  const [view, setView] = useState<EditorView | null>(null);
  const [ctxMenu, setCtxMenu] = useState<{
    x: number;
    y: number;
    view: EditorView;
  } | null>(null);
  const [zoomed, setZoomed] = useState<string | null>(null);
  const [recognitions, setRecognitions] = useState(0);
  const countRecognition = useCallback(
    (delta: number) => setRecognitions((n) => n + delta),
    [],
  );
  useEffect(() => setImageZoom(setZoomed), []);
  const viewRef = useRef<EditorView | null>(null);
  viewRef.current = view;
  const activeAnchors = () => {
    const { tabs: all, activeId: id } = useDocStore.getState();
    return all.find((tab) => tab.id === id)?.anchors ?? [];
  };
  const ai = useAiEntry(viewRef, activeAnchors, () => setSettingsOpen(true));
  const dictate = useCallback(
    () =>
      void toggleDictation(() => ({
        view: viewRef.current,
        anchors: activeAnchors(),
      })),
    [],
  );
  useDictationTriggers(dictate);

  const setSideMode = useCallback((mode: SideMode) => {
    setSideModeState(mode);
    sideModeSetting.write(mode);
  }, []);

  const focusEditorSoon = () => setTimeout(() => viewRef.current?.focus(), 0);
  const toggleSide = () => {
    setSideOpen(!sideOpen);
    focusEditorSoon();
  };
  const togglePanel = () => {
    setPanelOpen(!panelOpen);
    focusEditorSoon();
  };

  useEffect(() => {
    const onShowTree = () => {
      setSideMode("tree");
      setSideOpen(true);
    };
    window.addEventListener("vl:show-tree", onShowTree);
    return () => window.removeEventListener("vl:show-tree", onShowTree);
  }, [setSideMode, setSideOpen]);

  // Cloud sync starts before the team store, once the documents are there.
  useEffect(() => {
    if (!ready) return;
    startSync();
    startTeam();
    startUpdateSchedule();
  }, [ready]);

  // A recording belongs to the tab it started in.
  useEffect(() => () => useSpeechStore.getState().abort(), [activeId]);

  const scheme = useMemo(
    () => pickEditorScheme(theme, settings),
    [theme, settings.schemeDark, settings.schemeLight],
  );
  useEffect(() => {
    document.documentElement.setAttribute("data-editor-scheme", scheme.key);
  }, [scheme.key]);

  useEffect(() => {
    const frame = requestAnimationFrame(() =>
      viewRef.current?.requestMeasure(),
    );
    return () => cancelAnimationFrame(frame);
  }, [settings.font, settings.size, settings.lineHeight, settings.lineNumbers]);

  useEffect(() => {
    const onWheel = (e: WheelEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (!(e.target instanceof Element) || !e.target.closest(".editor"))
        return;
      e.preventDefault();
      useEditorSettings.getState().zoom(e.deltaY < 0 ? 1 : -1);
    };
    window.addEventListener("wheel", onWheel, { passive: false });
    return () => window.removeEventListener("wheel", onWheel);
  }, []);

  const withActiveTab = (run: (tab: Tab) => unknown) => () => {
    const { tabs: all, activeId: id } = useDocStore.getState();
    const tab = all.find((x) => x.id === id && isOpenTab(x));
    if (tab) void run(tab);
  };
  const promptActions = {
    openFiles: () => void openFiles(),
    exportPrompt: () => void exportPrompt(),
    copyResult: withActiveTab(copyResult),
    exportResult: withActiveTab(exportResult),
  };
  useWindowShortcuts({
    reopen: reopenClosedTab,
    newTab: () => useDocStore.getState().addTab(),
    toggleSide,
    togglePanel,
    openFiles: promptActions.openFiles,
    exportPrompt: promptActions.exportPrompt,
    saved: () => showSavedNote(),
    closeTab: withActiveTab((tab) => useDocStore.getState().closeTab(tab.id)),
    copyResult: promptActions.copyResult,
    zoomIn: () => useEditorSettings.getState().zoom(1),
    zoomOut: () => useEditorSettings.getState().zoom(-1),
    zoomReset: () => useEditorSettings.getState().zoomReset(),
  });

  if (!ready || !activeTab) {
    return (
      <div data-view="main" className="app-start">
        <h1 className="sr-only">Vellicor</h1>
        <ToastHost />
        {loadError ? (
          <div className="loading error" role="alert" data-load-error="">
            <p>{t("store.loadFailed")}</p>
            <p className="detail">{loadError}</p>
            <button
              className="primary"
              onClick={() => {
                useDocStore
                  .getState()
                  .init()
                  .catch(() => {});
              }}
            >
              {t("store.retry")}
            </button>
          </div>
        ) : (
          <div className="loading">{t("common.loading")}</div>
        )}
      </div>
    );
  }

  const { addTab } = useDocStore.getState();
  const applyLibraryItem = (item: LibraryItem) =>
    useLibraryItem(viewRef.current, item);
  const itemActions = {
    onSaveBlock: (v: EditorView) => void saveSelectionAsItem(v, "snippet"),
    onSaveTemplate: (v: EditorView) => void saveSelectionAsItem(v, "template"),
    onMakeVar: (v: EditorView) => void makeVariable(v),
    onAi: () => ai.open(),
  };

  const offered = itemsForTab(library, nodes, activeTab);
  const activeProject =
    activeTab.nodeId !== undefined ? projectOf(nodes, activeTab.nodeId) : null;
  const editing = library.find((item) => item.id === editingId);
  const saveEdited = (item: LibraryItem, title: string, content: string) => {
    useDocStore.getState().updateLib(item.id, savedFields(item, title, content));
    setEditingId(null);
  };
  const className = `app${sideOpen ? "" : " side-closed"}${panelOpen ? "" : " panel-closed"}`;

  return (
    <div data-view="main" className={className}>
      <h1 className="sr-only">Vellicor</h1>
      {/* In the same place as while loading, so a notice of the start stays. */}
      <ToastHost />
      <NamePromptDialog />
      <BlockInUseDialog />
      {settingsOpen && (
        <SettingsDialog onClose={() => setSettingsOpen(false)} />
      )}
      {ai.dialog}
      {teamOpen && <TeamDialog onClose={() => setTeamOpen(false)} />}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      {zoomed && <ZoomOverlay url={zoomed} onClose={() => setZoomed(null)} />}
      <SpeechSetupDialog />
      {starter && <StarterDialog />}
      {editing && (
        <BlockEditDialog
          key={editing.id}
          item={editing}
          onClose={() => setEditingId(null)}
          onSave={(title, content) => saveEdited(editing, title, content)}
        />
      )}

      <aside className="sidebar">
        {sideOpen ? (
          <>
            <div className="side-head">
              <div className="seg" role="tablist" aria-label={t("side.label")}>
                {(["blocks", "tree"] as const).map((mode) => (
                  <button
                    key={mode}
                    role="tab"
                    aria-selected={sideMode === mode}
                    className={sideMode === mode ? "on" : undefined}
                    onClick={() => setSideMode(mode)}
                  >
                    {t(mode === "blocks" ? "side.blocks" : "side.projects")}
                  </button>
                ))}
              </div>
            </div>
            {sideMode === "tree" && <TreeTopBar />}
            <div className="side-scroll">
              {sideMode === "blocks" ? (
                <LibraryPanel
                  activeProject={activeProject}
                  onUse={applyLibraryItem}
                  onEdit={(item) => setEditingId(item.id)}
                />
              ) : (
                <>
                  <ProjectTree />
                  <PromptExplorer
                    canFile={nodes.some((n) => n.kind === "project")}
                  />
                </>
              )}
            </div>
          </>
        ) : (
          <div className="side-rail">
            <div className="rail-head" title={t("side.blocks")}>
              {offered.length}
            </div>
            <div className="rail-scroll">
              {offered.map((item) => (
                <button
                  key={item.id}
                  className={`rail-item ${item.kind}`}
                  title={t(
                    item.kind === "template"
                      ? "side.itemTemplate"
                      : "side.itemBlock",
                    {
                      title: item.title,
                    },
                  )}
                  onClick={() => applyLibraryItem(item)}
                >
                  {itemInitials(item.title)}
                </button>
              ))}
            </div>
            <div className="rail-footer">
              <button
                className="icon"
                title={t("side.showProjects")}
                aria-label={t("side.showProjects")}
                onClick={() => {
                  setSideMode("tree");
                  setSideOpen(true);
                }}
              >
                <ProjectsIcon />
              </button>
            </div>
          </div>
        )}
      </aside>

      <main className="main">
        <div className="tabs">
          <button
            className="icon side-toggle"
            aria-pressed={sideOpen}
            title={t(sideOpen ? "side.collapse" : "side.expand")}
            onClick={toggleSide}
          >
            <PaneIcon side="left" filled={sideOpen} />
          </button>
          <TabBar />
          <SavedNote />
          <MainMenu
            actions={{
              newTab: () => addTab(),
              reopen: reopenClosedTab,
              ...promptActions,
              toggleSide,
              togglePanel,
              openSettings: () => setSettingsOpen(true),
              openTeam: () => setTeamOpen(true),
              openAbout: () => setAboutOpen(true),
            }}
            latest={latestUpdate}
          />
          <button
            className="icon side-toggle right"
            aria-pressed={panelOpen}
            title={t(panelOpen ? "panel.collapse" : "panel.expand")}
            onClick={togglePanel}
          >
            <PaneIcon side="right" filled={panelOpen} />
          </button>
        </div>
        <LiveToolbar
          view={view}
          {...itemActions}
          hasPrompt={activeTab.hasText}
          onSavePrompt={(kind) => void savePromptAsItem(viewRef.current, kind)}
          tabs={referable}
          onPickTab={(id) => insertTabReference(viewRef.current, id)}
          onSpeech={dictate}
        />
        <ActiveEditor
          key={`${activeTab.id}:${rev}`}
          tabId={activeTab.id}
          wrap={settings.wrap}
          lineNumbers={settings.lineNumbers}
          scheme={scheme.ext}
          placeholder={t("editor.placeholder")}
          onChange={(content, moved) =>
            storeEdit(activeTab.id, content, moved)
          }
          onAnchors={(anchors) => storeAnchors(activeTab.id, anchors)}
          onContextMenu={(x, y, v) => {
            const { from, to } = v.state.selection.main;
            if (from === to || v.state.sliceDoc(from, to).trim() === "")
              return false;
            setCtxMenu({ x, y, view: v });
            return true;
          }}
          onReady={(ready) => {
            registerEditorView(activeTab.id, ready);
            setView(ready);
            ready.focus();
            bumpEditorTick();
          }}
          onTick={bumpEditorTick}
          onImages={(files, v) => {
            for (const file of files)
              void insertImageWithText(v, file, activeTab.id, countRecognition);
          }}
        />
        {ctxMenu && (
          <EditorContextMenu
            {...ctxMenu}
            {...itemActions}
            onClose={() => setCtxMenu(null)}
          />
        )}
      </main>

      <aside className="panel">
        <VariablesPanel
          key={activeTab.id}
          tabId={activeTab.id}
          open={panelOpen}
          onExpand={() => setPanelOpen(true)}
          recognitions={recognitions}
        />
      </aside>
    </div>
  );
}

/** What the window needs of the active open tab; the same value while only its text changes. */
function activeTabShape(s: DocStore) {
  const tab = s.tabs.find((t) => t.id === s.activeId && isOpenTab(t));
  return tab
    ? { id: tab.id, nodeId: tab.nodeId, hasText: /\S/.test(tab.content) }
    : null;
}

/** The tabs the toolbar offers to insert, drawn anew only when the list itself changes. */
function useReferableTabs() {
  const key = useDocStore((s) =>
    JSON.stringify(referableTabs(s.tabs, s.nodes, s.activeId)),
  );
  return useMemo(
    () => JSON.parse(key) as ReturnType<typeof referableTabs>,
    [key],
  );
}

// Raised with every selection or document change of the editor; only the toolbar reads it.
const useEditorTick = create<{ tick: number }>()(() => ({ tick: 0 }));
const bumpEditorTick = () => useEditorTick.setState((s) => ({ tick: s.tick + 1 }));

function LiveToolbar(props: Omit<EditorToolbarProps, "tick">) {
  const tick = useEditorTick((s) => s.tick);
  return <EditorToolbar {...props} tick={tick} />;
}

/** The active tab's editor, which alone follows that tab's text and anchors. */
function ActiveEditor(
  props: Omit<EditorProps, "content" | "anchors">,
) {
  const content = useDocStore(
    (s) => s.tabs.find((t) => t.id === props.tabId)?.content ?? "",
  );
  const anchors = useDocStore(
    (s) => s.tabs.find((t) => t.id === props.tabId)?.anchors ?? NO_ANCHORS,
  );
  return <Editor {...props} content={content} anchors={anchors} />;
}
const NO_ANCHORS: Anchor[] = [];

function ZoomOverlay({ url, onClose }: { url: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      ref={box}
      className="overlay zoom"
      tabIndex={-1}
      data-overlay="zoom"
      onClick={onClose}
    >
      {url.startsWith("data:image/") && <img src={url} alt="Original" />}
    </div>
  );
}

