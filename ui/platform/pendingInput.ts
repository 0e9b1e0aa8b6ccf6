// Keys typed just before a close request may still be on their way from the shell: the web view passes
// them on one at a time, each once the page has taken the one before.
import { ipc } from "./ipc";

/** No key for this long: the rest are not coming (a key the page never sees, a stuck view). */
export const INPUT_IDLE_MS = 1000;
/** However the keys trickle in, the save must still begin well within the shell's patience. */
export const INPUT_LIMIT_MS = 2500;

function keysSeen(): number | null {
  try {
    return ipc().keyEvents?.() ?? null;
  } catch {
    return null;
  }
}

/**
 * Resolves once the page has received `expected` key events and the last of
 * them has been handled (its edit is in the document store), or when they stop
 * coming. Answers whether they all arrived.
 */
export function inputDelivered(expected: number): Promise<boolean> {
  return new Promise((resolve) => {
    const reached = () => (keysSeen() ?? expected) >= expected;
    if (reached()) return resolve(true);
    let idle: ReturnType<typeof setTimeout>;
    const done = (all: boolean) => {
      clearTimeout(idle);
      clearTimeout(limit);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      resolve(all);
    };
    const waitIdle = () => {
      clearTimeout(idle);
      idle = setTimeout(() => done(false), INPUT_IDLE_MS);
    };
    // After the event's own task: the editor has taken the key by then.
    const onKey = () => {
      waitIdle();
      setTimeout(() => reached() && done(true), 0);
    };
    const limit = setTimeout(() => done(false), INPUT_LIMIT_MS);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    waitIdle();
  });
}
