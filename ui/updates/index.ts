export { compareVersions } from "./versions";
export {
  appVersion,
  checkForUpdate,
  checkVersionFile,
  downloadPageUrl,
  installUpdate,
  updateHost,
  versionFileUrl,
  type UpdateCheckResult,
} from "./check";
export { startUpdateSchedule, useUpdateStore } from "./store";
export { AboutDialog } from "./AboutDialog";
