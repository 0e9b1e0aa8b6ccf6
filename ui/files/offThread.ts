// Large texts are parsed in a worker of their own; small ones, and any where no worker can run (the
// page's unit tests), on this thread, by the same function.
import {
  answerJob,
  replyValue,
  type ParseJob,
  type ParseReply,
  type ParseResult,
} from "./parseJobs";

/** Below this many characters a worker's start costs more than the parse. */
export const OFF_THREAD_MIN = 64 * 1024;

function inWorker(job: ParseJob): Promise<ParseReply> | null {
  if (typeof Worker === "undefined") return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL("./parse.worker.ts", import.meta.url), {
      type: "module",
    });
  } catch {
    return null;
  }
  return new Promise<ParseReply>((answer) => {
    worker.onmessage = (e: MessageEvent<ParseReply>) => {
      worker.terminate();
      answer(e.data);
    };
    // A worker that cannot start or dies leaves the job to this thread: slower, never lost.
    worker.onerror = (e) => {
      e.preventDefault();
      worker.terminate();
      answer(answerJob(job));
    };
    worker.postMessage(job);
  });
}

export async function parseOffThread<J extends ParseJob>(
  job: J,
): Promise<ParseResult<J>> {
  const reply =
    (job.text.length >= OFF_THREAD_MIN ? inWorker(job) : null) ??
    answerJob(job);
  return replyValue<J>(await reply);
}
