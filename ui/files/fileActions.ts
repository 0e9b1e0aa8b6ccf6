// Opening, exporting and importing prompt and project files through the shell's dialogs and its
// text-file plugin. A path read from a file (a reference's source) is opened only through the same
// plugin, whose scope admits what the user picked; what it refuses, the user is asked to pick.
import { isOpenTab, newId, type AnchorRef } from "../documents/model";
import { useDocStore } from "../documents/store";
import { repointTabReferences } from "../editor/references";
import { backend, type DialogFilter } from "../platform/backend";
import { translate } from "../platform/texts";
import { showFileError, failureText } from "./fileErrors";
import {
  PROJECT_EXT,
  PROMPT_EXT,
  baseName,
  fileTitle,
  isProjectFile,
  isPromptFile,
  stemName,
  withExtension,
} from "./names";
import {
  PROJECT_FILE_MAX,
  PROMPT_FILE_MAX,
  isTooLarge,
  megabytes,
} from "./limits";
import {
  PROJECT_DEPTH_MAX,
  ProjectFileError,
  buildProjectFile,
  remapProjectFile,
} from "./projectFile";
import { parseOffThread } from "./offThread";
import { parsePromptFile, serializePrompt } from "./promptFile";
import { openIn, rememberFolder, saveIn } from "./startFolder";

const exportFilters = (): DialogFilter[] => [
  { name: translate("file.filterVldoc"), extensions: ["vldoc"] },
  { name: translate("file.filterRaw"), extensions: ["md", "txt"] },
];
const openFilters = (): DialogFilter[] => [
  {
    name: translate("file.filterOpen"),
    extensions: ["vldoc", "vlproj", "md", "txt"],
  },
];
const LOCATE_FILTERS: DialogFilter[] = [
  { name: "Prompts", extensions: ["vldoc", "md", "txt"] },
];
const projectFilters = (): DialogFilter[] => [
  { name: translate("file.filterProject"), extensions: ["vlproj"] },
];

const store = () => useDocStore.getState();

/** Dialogs answer one path, a list of them, or nothing. */
function pathsOf(answer: string | string[] | null | undefined): string[] {
  if (answer == null) return [];
  return Array.isArray(answer) ? answer : [answer];
}

export async function exportPrompt(): Promise<void> {
  const { tabs, activeId, images } = store();
  const tab = tabs.find((t) => t.id === activeId);
  if (!tab) return;
  try {
    const chosen = await backend.save(
      saveIn("prompt", fileTitle(tab) + PROMPT_EXT, {
        filters: exportFilters(),
      }),
    );
    if (!chosen) return;
    rememberFolder("prompt", chosen);
    const path = withExtension(chosen, PROMPT_EXT);
    await backend.writeTextFile(
      path,
      serializePrompt(tab, path, images[tab.id]),
    );
  } catch (e) {
    await showFileError(translate("file.saveFailed"), e);
  }
}

/** The id of the tab that shows the file at `path`, opened when no open tab has it. */
export async function openPromptPath(
  path: string,
  activate: boolean,
): Promise<string> {
  const shown = store().tabs.find((t) => isOpenTab(t) && t.path === path);
  if (shown) {
    if (activate) store().setActive(shown.id);
    return shown.id;
  }
  let text: string;
  try {
    text = await backend.readTextFile(path, PROMPT_FILE_MAX);
  } catch (e) {
    if (!isTooLarge(e)) throw e;
    throw new Error(
      translate("file.tooLarge", { n: megabytes(PROMPT_FILE_MAX) }),
      { cause: e },
    );
  }
  // Parsed completely before anything changes, so a bad file leaves no half-made tab.
  const file = isPromptFile(path) ? parsePromptFile(text) : null;

  const s = store();
  const previous = s.tabs.find((t) => t.id === s.activeId);
  const replaceable =
    activate &&
    previous !== undefined &&
    previous.path === undefined &&
    previous.content === "" &&
    previous.anchors.length === 0;

  let id: string;
  if (file) {
    const taken = file.id === undefined || s.tabs.some((t) => t.id === file.id);
    id = s.addTab({
      id: taken ? newId() : file.id,
      title: stemName(path),
      content: file.content,
      vars: file.vars,
      anchors: file.anchors,
      path,
    });
    for (const [anchorId, url] of Object.entries(file.images))
      store().addImage(id, anchorId, url);
  } else {
    id = s.addTab({ title: stemName(path), content: text, path });
  }
  if (replaceable) store().closeTab(previous.id);
  if (activate) store().setActive(id);
  else if (previous) store().setActive(previous.id);
  return id;
}

export function sourcePresent(ref: AnchorRef): boolean {
  return store().tabs.some(
    (t) =>
      t.id === ref.srcId ||
      (ref.srcPath !== undefined && t.path === ref.srcPath),
  );
}

/** The tab references of a tab whose source is not here, one per source. */
export function missingSources(tabId: string): AnchorRef[] {
  const tab = store().tabs.find((t) => t.id === tabId);
  const bySource = new Map<string, AnchorRef>();
  for (const a of tab?.anchors ?? []) {
    if (a.ref?.kind !== "tab" || sourcePresent(a.ref)) continue;
    bySource.set(a.ref.srcId, a.ref);
  }
  return [...bySource.values()];
}

export async function openFiles(): Promise<void> {
  let paths: string[];
  try {
    paths = pathsOf(
      await backend.open(
        openIn("prompt", { multiple: true, filters: openFilters() }),
      ),
    );
  } catch (e) {
    await showFileError(translate("file.dialogFailed"), e);
    return;
  }
  if (paths.length > 0) rememberFolder("prompt", paths[0]);
  for (const path of paths) {
    if (isProjectFile(path)) {
      await importProjectFile(path);
      continue;
    }
    let tabId: string;
    try {
      tabId = await openPromptPath(path, true);
    } catch (e) {
      await showFileError(
        translate("file.openFailed", { name: baseName(path) }),
        e,
      );
      continue;
    }
    const missing = missingSources(tabId);
    if (missing.length === 0) continue;
    const names = missing
      .map(
        (ref) =>
          `• ${ref.title} ${ref.srcPath !== undefined ? `(${ref.srcPath})` : "(war nicht gespeichert)"}`,
      )
      .join("\n");
    const search = await backend
      .ask(
        translate("file.missingAsk", {
          n: missing.length,
          name: baseName(path),
          names,
        }),
        {
          title: translate("file.missingTitle"),
          kind: "warning",
          okLabel: translate("file.searchNow"),
          cancelLabel: translate("file.later"),
        },
      )
      .catch(() => false);
    if (!search) continue;
    for (const ref of missing) await locateSource(tabId, ref);
  }
}

/** Opens the source of a tab reference (asking for the file when needed) and points the references at it. */
export async function locateSource(
  tabId: string,
  ref: AnchorRef,
): Promise<boolean> {
  let opened: string | null = null;
  if (ref.srcPath !== undefined) {
    // Refused when the path was never picked here: then the user picks it.
    opened = await openPromptPath(ref.srcPath, false).catch(() => null);
  }
  if (opened === null) {
    try {
      const paths = pathsOf(
        await backend.open(
          openIn("prompt", {
            multiple: false,
            filters: LOCATE_FILTERS,
            title: translate("file.locateTitle", { title: ref.title }),
            ...(ref.srcPath !== undefined ? { defaultPath: ref.srcPath } : {}),
          }),
        ),
      );
      if (paths.length !== 1) return false;
      rememberFolder("prompt", paths[0]);
      opened = await openPromptPath(paths[0], false);
    } catch (e) {
      await showFileError(translate("file.sourceFailed"), e);
      return false;
    }
  }
  const source = store().tabs.find((t) => t.id === opened);
  if (!source) return false;
  repointTabReferences(tabId, ref.srcId, source.id, source.path);
  return true;
}

export async function exportProject(projectId: string): Promise<void> {
  try {
    const s = store();
    const file = buildProjectFile(s, projectId);
    const chosen = await backend.save(
      saveIn("project", file.name + PROJECT_EXT, { filters: projectFilters() }),
    );
    if (!chosen) return;
    rememberFolder("project", chosen);
    await backend.writeTextFile(
      withExtension(chosen, PROJECT_EXT),
      JSON.stringify(file, null, 2),
    );
  } catch (e) {
    await showFileError(translate("file.exportFailed"), e);
  }
}

const PROBLEM_TEXT = {
  "not-project": ["file.notProject", {}],
  "too-new": ["file.tooNew", {}],
  broken: ["file.projectBroken", {}],
  "too-deep": ["file.projectTooDeep", { n: PROJECT_DEPTH_MAX }],
  "too-large": ["file.projectTooLarge", { n: megabytes(PROJECT_FILE_MAX) }],
} as const;

export async function importProjectFile(path: string): Promise<void> {
  try {
    const text = await backend
      .readTextFile(path, PROJECT_FILE_MAX)
      .catch((e: unknown) => {
        throw isTooLarge(e) ? new ProjectFileError("too-large") : e;
      });
    const project = remapProjectFile(
      await parseOffThread({ kind: "project", text }),
      newId,
    );
    store().importProject(project);
    window.dispatchEvent(new Event("vl:show-tree"));
  } catch (e) {
    let reason = failureText(e);
    if (e instanceof ProjectFileError) {
      const [key, params] = PROBLEM_TEXT[e.code];
      reason = translate(key, params);
    }
    await showFileError(`${translate("file.importFailed")}\n\n${reason}`, "");
  }
}

export async function chooseProjectFile(): Promise<void> {
  let paths: string[];
  try {
    paths = pathsOf(
      await backend.open(
        openIn("project", { multiple: false, filters: projectFilters() }),
      ),
    );
  } catch (e) {
    await showFileError(translate("file.dialogFailed"), e);
    return;
  }
  if (paths.length !== 1) return;
  rememberFolder("project", paths[0]);
  await importProjectFile(paths[0]);
}
