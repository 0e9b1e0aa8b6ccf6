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
