import { backend } from "../shell/backend";

export const PRODUCT_NAME = "Vellicor";

/** The one native error dialog of file and dialog failures: the message, an empty line, the failure. */
export async function showFileError(
  message: string,
  failure: unknown,
): Promise<void> {
  const detail = failure instanceof Error ? failure.message : String(failure);
  await backend
    .message(`${message}\n\n${detail}`, { title: PRODUCT_NAME, kind: "error" })
    .catch(() => {});
}
