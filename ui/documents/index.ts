export * from "./model";
export {
  acceptImages,
  acceptLibFolders,
  acceptStoredState,
  normalizeLibrary,
  normalizeTabsAndNodes,
  type AcceptedDocuments,
  type AcceptOptions,
} from "./accept";
export { seedItems } from "./seed";
export {
  flushSaves,
  IMAGES_FILE,
  STATE_FILE,
  useDocStore,
  type DocStore,
  type NewLibraryItem,
  type ProjectImport,
} from "./store";
export { loadStoreFile, saveStoreFile } from "./persistence";
export {
  markStarterDone,
  registerStarterPacks,
  isStarterDone,
  type StarterPack,
  type StarterPackId,
} from "./starter";
