// What the dialog's views share.
import type { useTranslate } from "../../platform/texts";

export type T = ReturnType<typeof useTranslate>;
