// How large a file the page reads, in bytes, checked by the shell before it reads: beyond these the
// window would spend seconds taking the text in, and a store that held it would do so on every start.
import { failureKind } from "../platform/ipc";

const MIB = 1024 * 1024;

/** A project file: its prompts, pictures and blocks. */
export const PROJECT_FILE_MAX = 32 * MIB;
/** A prompt opened as a tab (.vldoc with its pictures, Markdown, text). */
export const PROMPT_FILE_MAX = 4 * MIB;
/** A file given to the import dialog: its longest code and some text around it. */
export const SHARE_FILE_MAX = 1 * MIB;

/** The limit in whole megabytes, as the refusals name it. */
export const megabytes = (bytes: number) => Math.round(bytes / MIB);

export const isTooLarge = (e: unknown) => failureKind(e) === "too_large";
