import { useEffect, useState } from "react";
import { backend } from "../platform/backend";
import { Dialog } from "../platform/Dialog";
import { currentLanguage, translate, useTranslate } from "../platform/texts";
import { formatBytes, modelFileProblem, speechErrorText } from "./settings";
import { useSpeechStore, type DownloadState } from "./store";
import "./dictation.css";

export function downloading(dl: DownloadState): boolean {
  return dl.phase === "download" || dl.phase === "verify";
}

export function downloadPercent(dl: DownloadState): number {
  return dl.total > 0 ? Math.min(100, Math.round((dl.done / dl.total) * 100)) : 0;
}

/** The one main action the dialog offers, by its state; a build that cannot download offers none. */
export function setupAction(
  dl: DownloadState,
  installed: boolean,
  canDownload = true,
): "cancel" | "close" | "resume" | "download" {
  if (downloading(dl)) return "cancel";
  if (dl.phase === "done" || installed || !canDownload) return "close";
  if (dl.phase === "error" && dl.kind !== "bad_checksum" && dl.kind !== "no_space") return "resume";
  return "download";
}

export async function chooseModelsFolder(): Promise<boolean> {
  try {
    const picked = await backend.open({ directory: true, multiple: false, title: translate("sp.setup.choose") });
    if (typeof picked !== "string" || !picked) return false;
    useSpeechStore.getState().set({ dir: picked });
    await useSpeechStore.getState().refresh();
    return true;
  } catch {
    return false;
  }
}

export function SpeechSetupDialog() {
  const t = useTranslate();
  const open = useSpeechStore((s) => s.setupOpen);
  if (!open) return null;
  return <SetupDialog t={t} />;
}

function SetupDialog({ t }: { t: ReturnType<typeof useTranslate> }) {
  const s = useSpeechStore();
  const [devices, setDevices] = useState<string[]>([]);
  const lang = currentLanguage();
  const status = s.status;
  const dl = s.dl;

  const close = () => {
    useSpeechStore.getState().cancelDownload();
    useSpeechStore.getState().openSetup(false);
  };

  useEffect(() => {
    let live = true;
    void backend.speechDevices().then((list) => live && setDevices(list));
    return () => {
      live = false;
    };
  }, []);

  // A build without the model's digest never downloads, whatever is on disk.
  const manual = status?.download === false;
  const installed = !!status?.installed;
  const problem = modelFileProblem(t, lang, status);
  const action = setupAction(dl, installed, !manual);
  const size = formatBytes(status?.model_bytes ?? 0, lang);
  const busy = downloading(dl);

  return (
    <Dialog kind="speech-setup" title={t("sp.tipSetup")} onClose={close} escapeFirst data-speech="setup">
      {status && !status.cpu_ok ? (
        <div className="dialog-body">
          <p className="speech-error" role="alert">
            {t("sp.setup.cpu")}
          </p>
        </div>
      ) : (
        <div className="dialog-body">
          <p data-speech="intro">{t(manual ? "sp.setup.introManual" : "sp.setup.intro")}</p>
          <ul className="speech-facts">
            <li>{t("sp.setup.size", { size })}</li>
            {status && <li>{t("sp.setup.free", { free: formatBytes(status.free_bytes, lang) })}</li>}
            <li data-speech="where">{t("sp.setup.where", { dir: status?.dir ?? s.dir })}</li>
          </ul>
          {installed ? (
            <p data-speech="file-state" data-state="installed">
              {t("sp.setup.ready")}
            </p>
          ) : (
            problem && (
              <p className="speech-error" role="alert" data-speech="file-state" data-state={status?.state}>
                {problem}
              </p>
            )
          )}
          {manual
            ? !installed && (
                <p className="speech-manual" role="note" data-speech="manual">
                  {t("sp.setup.manual", { file: status.file ?? "", size, dir: status.dir })}
                </p>
              )
            : !installed && <p className="hint">{t("sp.setup.source")}</p>}
          <label>
            {t("sp.set.device")}
            <select value={s.device} onChange={(e) => s.set({ device: e.target.value })}>
              <option value="">{t("sp.set.deviceDefault")}</option>
              {devices.map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))}
            </select>
          </label>
          {(busy || dl.phase === "error" || dl.phase === "done") && (
            <div className="speech-progress" data-speech="progress" data-phase={dl.phase}>
              <progress max={100} value={downloadPercent(dl)} />
              <div>
                {dl.phase === "verify"
                  ? t("sp.setup.verify")
                  : dl.phase === "done"
                    ? t("sp.setup.done")
                    : t("sp.setup.progress", {
                        done: formatBytes(dl.done, lang),
                        total: formatBytes(dl.total, lang),
                      })}
              </div>
            </div>
          )}
          {dl.phase === "error" && (
            <p className="speech-error" role="alert" data-speech="error">
              {speechErrorText(t, lang, { kind: dl.kind, message: dl.message })}
            </p>
          )}
          <div className="dialog-actions">
            <button disabled={busy} onClick={() => void chooseModelsFolder()}>
              {t("sp.setup.choose")}
            </button>
            {action === "cancel" && (
              <button data-speech="cancel" onClick={() => s.cancelDownload()}>
                {t("sp.setup.cancel")}
              </button>
            )}
            {action === "close" && (
              <button className="primary" data-speech="close" onClick={close}>
                {t("sp.setup.close")}
              </button>
            )}
            {(action === "download" || action === "resume") && (
              <button className="primary" data-speech="download" onClick={() => void s.startDownload()}>
                {t(action === "resume" ? "sp.setup.resume" : "sp.setup.download")}
              </button>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}
