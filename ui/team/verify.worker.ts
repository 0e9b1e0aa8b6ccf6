// Checks batches of ECDSA P-256 signatures off the page's thread, so a large replay uses every core.
import { verifyRaw } from "./verifyRaw";

interface Job {
  sign: string;
  message: string;
  sig: string;
}

self.onmessage = async (e: MessageEvent<{ id: number; jobs: Job[] }>) => {
  const { id, jobs } = e.data;
  const results: boolean[] = [];
  for (const j of jobs) results.push(await verifyRaw(j.sign, j.message, j.sig));
  (self as unknown as Worker).postMessage({ id, results });
};
