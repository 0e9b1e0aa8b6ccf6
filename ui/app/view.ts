export type WindowView = "main" | "quick";

/** Both windows load the same page; the fragment "#quick" selects the quick window's view. */
export function viewForHash(hash: string): WindowView {
  return hash === "#quick" ? "quick" : "main";
}
