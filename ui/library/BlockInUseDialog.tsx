import { useEffect, useState } from "react";
import { useDocStore } from "../documents/store";
import { Dialog } from "../platform/Dialog";
import {
  registerBlockInUse,
  type BlockInUseRequest,
} from "../platform/pageDialogs";
import { useTranslate } from "../platform/texts";
import { tabLabel } from "./blockUses";

/** Mounted once with the main window; opens on `showBlockInUse`. */
export function BlockInUseDialog() {
  const t = useTranslate();
  const [request, setRequest] = useState<BlockInUseRequest | null>(null);
  const tabs = useDocStore((s) => s.tabs);
  const nodes = useDocStore((s) => s.nodes);
  useEffect(() => registerBlockInUse(setRequest), []);
  if (!request) return null;
  const close = () => setRequest(null);
  const users = request.tabIds
    .map((id) => tabs.find((tab) => tab.id === id))
    .filter((tab) => tab !== undefined);
  const n = users.length;
  return (
    <Dialog
      kind="block-use"
      title={t("blockUse.title")}
      onClose={close}
      data-dialog="block-use"
    >
      <div className="dialog-body">
        <p>
          {n === 1
            ? t("blockUse.textOne", { n, title: request.title })
            : t("blockUse.textMany", { n, title: request.title })}
        </p>
        <div className="blockuse-list">
          {users.map((tab) => (
            <button
              key={tab.id}
              data-tab={tab.id}
              onClick={() => {
                useDocStore.getState().openDoc(tab.id);
                close();
              }}
            >
              {tabLabel(tab, nodes, tabs)}
            </button>
          ))}
        </div>
        <p className="muted small">{t("blockUse.hint")}</p>
        <div className="dialog-actions">
          <button onClick={close}>{t("common.close")}</button>
        </div>
      </div>
    </Dialog>
  );
}
