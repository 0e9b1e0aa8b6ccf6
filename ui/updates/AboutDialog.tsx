import { useCallback, useEffect, useState } from "react";
import ofl from "@fontsource/jetbrains-mono/LICENSE?raw";
import { backend } from "../platform/backend";
import { Dialog } from "../platform/Dialog";
import { useTranslate } from "../platform/texts";
import {
  appVersion,
  checkForUpdate,
  downloadPageUrl,
  installUpdate,
  updateHost,
  type UpdateCheckResult,
} from "./check";
import { useUpdateStore } from "./store";

const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">' +
  '<rect x="2" y="2" width="96" height="96" rx="22" fill="#1e2127" stroke="#363b47" stroke-width="1.5"/>' +
  '<g fill="none" stroke="#61afef" stroke-width="6.5" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M36 16C24 16 24 26 24 36L24 43C24 50 20 50 13 50C20 50 24 50 24 57L24 64C24 74 24 84 36 84"/>' +
  '<path d="M64 16C76 16 76 26 76 36L76 43C76 50 80 50 87 50C80 50 76 50 76 57L76 64C76 74 76 84 64 84"/>' +
  "</g>" +
  '<rect x="40" y="30" width="20" height="9" rx="3" fill="#61afef"/>' +
  '<rect x="40" y="45.5" width="20" height="9" rx="3" fill="#e5c07b"/>' +
  '<rect x="40" y="61" width="20" height="9" rx="3" fill="#98c379"/>' +
  "</svg>";
const LOGO = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;

type Progress = null | { pct: number } | "installing" | "failed";

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const latestKnown = useUpdateStore((s) => s.latest);
  const [version, setVersion] = useState("…");
  const [licenseShown, setLicenseShown] = useState(false);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const [progress, setProgress] = useState<Progress>(null);

  useEffect(() => {
    let gone = false;
    appVersion().then(
      (v) => !gone && setVersion(v),
      () => !gone && setVersion("–"),
    );
    return () => {
      gone = true;
    };
  }, []);

  const check = useCallback(async () => {
    setChecking(true);
    setResult(null);
    setProgress(null);
    const r = await checkForUpdate(version);
    setResult(r);
    useUpdateStore.getState().note(r);
    setChecking(false);
  }, [version]);

  const known = version !== "…" && version !== "–";
  // An update the automatic check found is offered at once: when the version becomes known or the
  // automatic check finds one, not again on each of this dialog's own changes.
  useEffect(() => {
    if (known && latestKnown !== null && result === null && !checking)
      void check();
  }, [known, latestKnown]);

  const install = async (
    r: Extract<UpdateCheckResult, { status: "installable" }>,
  ) => {
    setProgress({ pct: -1 });
    try {
      await installUpdate(r.update, (done, total) => {
        if (total > 0 && done >= total) setProgress("installing");
        else
          setProgress({
            pct: total > 0 ? Math.floor((done * 100) / total) : -1,
          });
      });
      setProgress("installing");
    } catch {
      setProgress("failed");
    }
  };

  const busy = progress !== null && progress !== "failed";
  const downloadButton = (url: string) => (
    <button onClick={() => void backend.openUrl(url).catch(() => {})}>
      {t("about.download")}
    </button>
  );

  let status = null;
  if (result?.status === "latest") {
    status = <span className="about-ok">{t("about.upToDate")}</span>;
  } else if (result?.status === "error") {
    status = <span className="about-err">{t("about.checkFailed")}</span>;
  } else if (result?.status === "available") {
    status = (
      <>
        <span>{t("about.available", { version: result.latest })}</span>
        {downloadButton(result.url)}
      </>
    );
  } else if (result?.status === "installable") {
    if (progress === null) {
      status = (
        <>
          <span>{t("about.available", { version: result.latest })}</span>
          <button
            className="primary"
            data-about="install"
            onClick={() => void install(result)}
          >
            {t("about.install")}
          </button>
        </>
      );
    } else if (progress === "failed") {
      status = (
        <span className="about-err" data-about="failed">
          {t("about.installFailed")} {downloadButton(downloadPageUrl)}
        </span>
      );
    } else {
      status = (
        <span data-about="progress">
          {progress === "installing" ? (
            t("about.installing")
          ) : progress.pct >= 0 ? (
            <>
              {t("about.downloadingPct", { pct: String(progress.pct) })}
              <progress
                className="about-progress"
                max={100}
                value={progress.pct}
              />
            </>
          ) : (
            t("about.downloading")
          )}
        </span>
      );
    }
  }

  return (
    <Dialog kind="about" title={t("about.title")} onClose={onClose}>
      <div className="dialog-body">
        <img className="about-logo" src={LOGO} width={72} height={72} alt="" />
        <div className="about-name">Vellicor</div>
        <div className="about-version" data-about="version">
          {t("about.version", { version })}
        </div>
        <div className="about-copy">© 2026 Korvanta</div>
        <div className="about-copy">{updateHost}</div>
        <div className="about-update" data-about="update">
          <button
            className="primary"
            disabled={checking || version === "…" || busy}
            onClick={() => void check()}
          >
            {t(checking ? "about.checking" : "about.check")}
          </button>
          <div role="status">{status}</div>
        </div>
        <div className="setting-section">{t("about.thirdParty")}</div>
        <div className="about-third">
          <span>JetBrains Mono · SIL Open Font License 1.1</span>
          <button
            aria-expanded={licenseShown}
            onClick={() => setLicenseShown((s) => !s)}
          >
            {t(licenseShown ? "about.hideLicense" : "about.showLicense")}
          </button>
        </div>
        {licenseShown && (
          <pre className="about-license" tabIndex={0}>
            {ofl}
          </pre>
        )}
        <div className="about-third" data-about="speech">
          {t("sp.set.license")}
        </div>
      </div>
    </Dialog>
  );
}
