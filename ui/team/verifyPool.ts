// Many signature checks at once: spread over workers in the window, on this thread elsewhere (tests).
import { verifyRaw } from "./verifyRaw";

export interface SignatureJob {
  sign: string;
  message: string;
  sig: string;
}

const BATCH = 256;

export async function verifyMany(jobs: SignatureJob[]): Promise<boolean[]> {
  if (typeof Worker === "undefined" || jobs.length < 2 * BATCH) {
    return Promise.all(jobs.map((j) => verifyRaw(j.sign, j.message, j.sig)));
  }
  const count = Math.max(
    1,
    Math.min(
      navigator.hardwareConcurrency || 4,
      12,
      Math.ceil(jobs.length / BATCH),
    ),
  );
  let workers: Worker[] = [];
  try {
    workers = Array.from(
      { length: count },
      () =>
        new Worker(new URL("./verify.worker.ts", import.meta.url), {
          type: "module",
        }),
    );
  } catch {
    workers.forEach((w) => w.terminate());
    return Promise.all(jobs.map((j) => verifyRaw(j.sign, j.message, j.sig)));
  }
  const results = new Array<boolean>(jobs.length).fill(false);
  let next = 0;
  try {
    await Promise.all(
      workers.map(
        (w) =>
          new Promise<void>((done, fail) => {
            const send = () => {
              if (next >= jobs.length) return done();
              const start = next;
              next += BATCH;
              w.postMessage({
                id: start,
                jobs: jobs.slice(start, start + BATCH),
              });
            };
            w.onmessage = (
              e: MessageEvent<{ id: number; results: boolean[] }>,
            ) => {
              e.data.results.forEach(
                (r, i) => (results[e.data.id + i] = r === true),
              );
              send();
            };
            w.onerror = () => fail(new Error("signature worker failed"));
            send();
          }),
      ),
    );
  } finally {
    workers.forEach((w) => w.terminate());
  }
  return results;
}
