// The page's modules the editor benchmark drives, loaded as one module graph.
export { history } from "@codemirror/commands";
export { EditorState } from "@codemirror/state";
export { useDocStore } from "../ui/documents/store";
export { anchorExtension } from "../ui/editor/anchorExtension";
export { refreshAnchors } from "../ui/editor/anchors";
