// The parsing of what is opened or imported, as jobs that answer plain values: the same function runs
// in the parse worker and, where there is none, on the page's thread.
import { findCode, type FoundCode } from "../share/findCode";
import {
  ProjectFileError,
  parseProjectFile,
  type ProjectFile,
  type ProjectFileProblem,
} from "./projectFile";

export type ParseJob =
  | { kind: "project"; text: string }
  | { kind: "code"; text: string };

export type ParseResult<J extends ParseJob> = J extends { kind: "project" }
  ? ProjectFile
  : FoundCode;

/** What a job answers: its value, or the problem a project file was refused for. */
export type ParseReply =
  | { value: ProjectFile | FoundCode }
  | { problem: ProjectFileProblem }
  | { failure: string };

export async function answerJob(job: ParseJob): Promise<ParseReply> {
  try {
    if (job.kind === "project") return { value: parseProjectFile(job.text) };
    return { value: await findCode(job.text) };
  } catch (e) {
    if (e instanceof ProjectFileError) return { problem: e.code };
    return { failure: e instanceof Error ? e.message : String(e) };
  }
}

/** The job's value, or its failure thrown as the inline parser throws it. */
export function replyValue<J extends ParseJob>(
  reply: ParseReply,
): ParseResult<J> {
  if ("problem" in reply) throw new ProjectFileError(reply.problem);
  if ("failure" in reply) throw new Error(reply.failure);
  return reply.value as ParseResult<J>;
}
