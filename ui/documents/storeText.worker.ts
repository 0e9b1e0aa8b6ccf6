// Writes store values as JSON text off the page's thread, keeping each file's element texts for the next save.
import {
  elementText,
  LostElement,
  pieceArgs,
  textOfJob,
  type TextJob,
  type TextReply,
} from "./storeText";

const files = new Map<string, Map<number, string>>();
/** The pieces of each answer not yet asked for, by the job's number. */
const unsent = new Map<number, { parts: number; pieces: string[] }>();

const post = (reply: TextReply) => (self as unknown as Worker).postMessage(reply);

function sendNext(seq: number) {
  const answer = unsent.get(seq);
  if (!answer) return;
  const part = answer.parts - answer.pieces.length;
  const args = answer.pieces.shift() as string;
  if (answer.pieces.length === 0) unsent.delete(seq);
  post({ seq, part, parts: answer.parts, args });
}

self.onmessage = (e: MessageEvent<TextJob>) => {
  const job = e.data;
  if (job.kind === "next") {
    sendNext(job.seq);
    return;
  }
  const held = files.get(job.file) ?? new Map<number, string>();
  files.set(job.file, held);
  if (job.kind === "hold") {
    for (const { id, value } of job.items) held.set(id, elementText(value));
    return;
  }
  const kept = new Map<number, string>();
  let pieces: string[];
  try {
    const text = textOfJob(job, held, kept);
    if (text === undefined) throw new TypeError("the value has no JSON text");
    pieces = pieceArgs(job.path, job.key, text, job.piece);
    // Only what this save holds is kept for the next one.
    files.set(job.file, kept);
  } catch (err) {
    files.delete(job.file);
    post({
      seq: job.seq,
      failure: err instanceof Error ? err.message : String(err),
      lost: err instanceof LostElement,
    });
    return;
  }
  // Each piece a message of its own, sent when asked for: the page's thread takes in one at a time and
  // draws its frames between them, never the whole text at once.
  unsent.set(job.seq, { parts: pieces.length, pieces });
  sendNext(job.seq);
};
