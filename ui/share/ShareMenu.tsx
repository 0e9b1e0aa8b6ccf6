import { useRef } from "react";
import type { LibraryItem } from "../documents/model";
import { rememberFolder, saveIn } from "../files/startFolder";
import { useDismiss } from "../library/menus";
import { backend } from "../platform/backend";
import { useTranslate } from "../platform/texts";
import {
  CLIPBOARD_CODE_MAX,
  encodeBlockCode,
  shareFileName,
  shareText,
  withShareExtension,
} from "./codes";
import { toSharedBlock } from "./sharedBlock";

export type ShareNote = (message: string, error: boolean) => void;

export function ShareMenu({
  item,
  onClose,
  onNote,
}: {
  item: LibraryItem;
  onClose: () => void;
  onNote: ShareNote;
}) {
  const t = useTranslate();
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  const record = toSharedBlock(item);

  const copyText = async () => {
    onClose();
    try {
      await navigator.clipboard.writeText(shareText(record));
      onNote(t("share.copied"), false);
    } catch {
      onNote(t("share.copyFailed"), true);
    }
  };
  const copyCode = async () => {
    onClose();
    try {
      const code = await encodeBlockCode(record);
      if (code.length > CLIPBOARD_CODE_MAX) {
        onNote(t("share.tooLong"), true);
        return;
      }
      await navigator.clipboard.writeText(shareText(record, code));
      onNote(t("share.copiedCode"), false);
    } catch {
      onNote(t("share.copyFailed"), true);
    }
  };
  const saveFile = async () => {
    onClose();
    try {
      const code = await encodeBlockCode(record);
      const path = await backend.save(
        saveIn("share", shareFileName(item.title), {
          filters: [{ name: t("share.fileFilter"), extensions: ["vlshare"] }],
        }),
      );
      if (!path) return;
      rememberFolder("share", path);
      await backend.writeTextFile(
        withShareExtension(path),
        shareText(record, code),
      );
      onNote(t("share.saved"), false);
    } catch {
      onNote(t("share.saveFailed"), true);
    }
  };

  return (
    <div className="share-menu menu" role="menu" ref={box} data-menu="share">
      <button
        role="menuitem"
        data-action="copy-text"
        onClick={() => void copyText()}
      >
        {t("share.copyText")}
      </button>
      <button
        role="menuitem"
        data-action="copy-code"
        onClick={() => void copyCode()}
      >
        {t("share.copyCode")}
      </button>
      <button
        role="menuitem"
        data-action="save-file"
        onClick={() => void saveFile()}
      >
        {t("share.saveFile")}
      </button>
    </div>
  );
}
