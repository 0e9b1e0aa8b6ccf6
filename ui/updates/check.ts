// Whether a newer version exists: the shell's updater first, the update site's version file after it.
import { backend, type UpdateOffer } from "../platform/backend";
import { invoke } from "../platform/ipc";
import { flushSaves } from "../documents";
import { compareVersions } from "./versions";

export const updateHost: string = __VELLICOR_UPDATE_HOST__;
export const updateOrigin = `https://${updateHost}/`;
export const versionFileUrl = `https://${updateHost}/vl/version.json`;
export const downloadPageUrl = `https://${updateHost}/vl/`;

export type UpdateCheckResult =
  | { status: "installable"; latest: string; update: UpdateOffer; url: string }
  | { status: "available"; latest: string; url: string }
  | { status: "latest"; latest: string }
  | { status: "error" };

export const appVersion = () => invoke<string>("plugin:app|version");

export async function checkVersionFile(
  current: string,
): Promise<UpdateCheckResult> {
  try {
    const file: unknown = JSON.parse(await backend.fetchText(versionFileUrl));
    if (!file || typeof file !== "object") return { status: "error" };
    const { version, url } = file as { version?: unknown; url?: unknown };
    if (typeof version !== "string" && typeof version !== "number")
      return { status: "error" };
    const latest = String(version);
    const order = compareVersions(latest, current);
    if (Number.isNaN(order)) return { status: "error" };
    if (order <= 0) return { status: "latest", latest };
    const trusted = typeof url === "string" && url.startsWith(updateOrigin);
    return {
      status: "available",
      latest,
      url: trusted ? url : downloadPageUrl,
    };
  } catch {
    return { status: "error" };
  }
}

export async function checkForUpdate(
  current: string,
): Promise<UpdateCheckResult> {
  let update: UpdateOffer | null;
  try {
    update = await backend.updaterCheck();
  } catch {
    return checkVersionFile(current);
  }
  if (update && compareVersions(update.version, current) > 0) {
    return {
      status: "installable",
      latest: update.version,
      update,
      url: downloadPageUrl,
    };
  }
  return { status: "latest", latest: current };
}

/** Writes every pending change first; an installation over unsaved work does not start. */
export async function installUpdate(
  update: UpdateOffer,
  progress: (done: number, total: number) => void,
): Promise<void> {
  if (!(await flushSaves()))
    throw new Error("the documents could not be saved");
  await update.install(progress);
}
