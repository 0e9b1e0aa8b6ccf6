// Parses large opened and imported files off the page's thread, so the window answers meanwhile.
import { answerJob, type ParseJob } from "./parseJobs";

self.onmessage = async (e: MessageEvent<ParseJob>) => {
  (self as unknown as Worker).postMessage(await answerJob(e.data));
};
