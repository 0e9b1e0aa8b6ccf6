import { backend } from "../platform/backend";

export const PRODUCT_NAME = "Vellicor";

/** A failure as the platform writes it: "Error: …" for the page's own. */
export function failureText(failure: unknown): string {
  return String(failure);
}

/** The one native error dialog of file and dialog failures: the message, an empty line, the failure. */
export async function showFileError(
  message: string,
  failure: unknown,
): Promise<void> {
  const detail = failure === "" ? "" : failureText(failure);
  await backend
    .message(detail === "" ? message : `${message}\n\n${detail}`, {
      title: PRODUCT_NAME,
      kind: "error",
    })
    .catch(() => {});
}
