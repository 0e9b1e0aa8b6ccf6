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

self.onmessage = (e: MessageEvent<TextJob>) => {
  const job = e.data;
  const held = files.get(job.file) ?? new Map<number, string>();
  files.set(job.file, held);
  if (job.kind === "hold") {
    for (const { id, value } of job.items) held.set(id, elementText(value));
    return;
  }
  const post = (reply: TextReply) => (self as unknown as Worker).postMessage(reply);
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
  // Each piece a message of its own: the page's thread takes in one at a time, never the whole text.
  pieces.forEach((args, part) => post({ seq: job.seq, part, parts: pieces.length, args }));
};
