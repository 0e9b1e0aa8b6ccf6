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
export { seedLibrary } from "./seed";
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
  starterDone,
  type StarterPack,
  type StarterPackId,
} from "./starter";
