// Taking team items into this device's library and tabs.
import { useDocStore } from "../documents/store";
import { showToast } from "../platform/pageDialogs";
import { importSharedBlock, updateFromShared } from "../share/sharedBlock";
import { translate } from "../platform/texts";
import { localCopy } from "./items";
import type { TeamBlock, TeamPrompt } from "./items";
import { useTeamStore } from "./store";

export function takeBlock(block: TeamBlock) {
  const local = localCopy(useDocStore.getState().library, block.doc.id);
  if (local) {
    updateFromShared(local, block.doc);
    showToast(
      translate("team.blocks.updatedLocal", { title: local.title }),
      "ok",
    );
  } else {
    importSharedBlock(block.doc);
    showToast(
      translate("team.blocks.adopted", { title: block.doc.title }),
      "ok",
    );
  }
}

/** Writes a team prompt over a tab in one change of the store; its editor is then built anew. */
export function adoptTeamPrompt(
  tabId: string,
  p: Pick<TeamPrompt, "title" | "content" | "vars" | "anchors" | "images">,
) {
  useDocStore.setState((s) => ({
    tabs: s.tabs.map((t) => {
      if (t.id !== tabId) return t;
      const { autoTitle: _dropped, ...rest } = t;
      return {
        ...rest,
        title: p.title,
        content: p.content,
        vars: { ...p.vars },
        anchors: p.anchors.map((a) => ({ ...a })),
      };
    }),
    images: { ...s.images, [tabId]: { ...p.images } },
    rev: { ...s.rev, [tabId]: (s.rev[tabId] ?? 0) + 1 },
  }));
}

export async function adoptPrompt(
  p: TeamPrompt,
  update: boolean,
): Promise<string> {
  const docs = useDocStore.getState();
  const adopted = useTeamStore.getState().cfg?.adopted ?? {};
  const existing = update
    ? docs.tabs.find((t) => t.id === adopted[p.id])
    : undefined;
  let tabId: string;
  if (existing) {
    tabId = existing.id;
    adoptTeamPrompt(tabId, p);
    showToast(translate("team.prompts.updatedLocal", { title: p.title }), "ok");
  } else {
    tabId = docs.addTab({
      title: p.title,
      content: p.content,
      vars: { ...p.vars },
      anchors: p.anchors,
    });
    useDocStore.setState((s) => ({
      images: { ...s.images, [tabId]: { ...p.images } },
    }));
    showToast(
      translate(update ? "team.prompts.updatedLocal" : "team.prompts.adopted", {
        title: p.title,
      }),
      "ok",
    );
  }
  await useTeamStore.getState().setAdopted(p.id, tabId);
  return tabId;
}
