// The page's modules the library benchmark runs inside the real window, bundled as one script.
export { lineDiff } from "../ui/share/lineDiff";
export { decodePackCode } from "../ui/share/codes";
