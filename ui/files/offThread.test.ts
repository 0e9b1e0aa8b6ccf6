import { afterEach, describe, expect, it, vi } from "vitest";
import { findCode } from "../share/findCode";
import { codeOf } from "../testing/shareCodes";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";
import { OFF_THREAD_MIN, parseOffThread } from "./offThread";
import { answerJob, type ParseJob } from "./parseJobs";
import { ProjectFileError, parseProjectFile } from "./projectFile";

const block = {
  v: 1,
  kind: "snippet",
  id: "off-thread-01",
  title: "Shared",
  content: "text",
  version: 2,
};
const project = (content: string, extra = {}) =>
  JSON.stringify({
    format: "vellicor-project",
    version: 1,
    name: "P",
    nodes: [
      { id: "p", parentId: null, kind: "project", name: "P" },
      { id: "n", parentId: "p", kind: "prompt", name: "", tabId: "d" },
    ],
    docs: [{ id: "d", title: "D", content, vars: { a: "1" }, anchors: [] }],
    blocks: [],
    ...extra,
  });
// Past the size from which a worker parses, so both roads are taken.
const pad = "x".repeat(OFF_THREAD_MIN);

/** The inline parser's value, or the failure it throws, as plain data. */
async function inline(job: ParseJob): Promise<unknown> {
  try {
    return job.kind === "project"
      ? parseProjectFile(job.text)
      : await findCode(job.text);
  } catch (e) {
    return e instanceof ProjectFileError ? { refused: e.code } : { error: e };
  }
}
async function offThread(job: ParseJob): Promise<unknown> {
  try {
    return await parseOffThread(job);
  } catch (e) {
    return e instanceof ProjectFileError ? { refused: e.code } : { error: e };
  }
}

/** A worker that runs the worker's own module on what crosses to it, copied as a real one copies. */
class ModuleWorker {
  static made = 0;
  static terminated = 0;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  constructor() {
    ModuleWorker.made++;
  }
  postMessage(job: ParseJob) {
    void (async () => {
      const posted: unknown[] = [];
      const spy = vi.spyOn(window, "postMessage").mockImplementation((m: unknown) => {
        posted.push(structuredClone(m));
      });
      vi.resetModules();
      await import("./parse.worker");
      await (self.onmessage as (e: { data: ParseJob }) => Promise<void>)({
        data: structuredClone(job),
      });
      spy.mockRestore();
      this.onmessage?.({ data: posted[0] } as MessageEvent);
    })();
  }
  terminate() {
    ModuleWorker.terminated++;
  }
}

/** A worker that cannot start its module. */
class DeadWorker {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: { preventDefault(): void }) => void) | null = null;
  postMessage() {
    setTimeout(() => this.onerror?.({ preventDefault: () => {} }));
  }
  terminate() {}
}

afterEach(() => vi.unstubAllGlobals());

describe("parsing off the page's thread", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  const jobs: [string, () => Promise<ParseJob>, unknown][] = [
    [
      "a project file",
      async () => ({ kind: "project", text: project(pad) }),
      expect.objectContaining({ docs: [expect.objectContaining({ content: pad })] }),
    ],
    [
      "a broken project file",
      async () => ({ kind: "project", text: project(pad).slice(0, -1) }),
      { refused: "broken" },
    ],
    [
      "a project file from a newer version",
      async () => ({ kind: "project", text: project(pad, { version: 9 }) }),
      { refused: "too-new" },
    ],
    [
      "a text with a block code at its end",
      async () => ({
        kind: "code",
        text: `${pad}\n${await codeOf("VLS1.", block)}\n`,
      }),
      { block },
    ],
    [
      "a text with a damaged code",
      async () => ({ kind: "code", text: `${pad} VLS1.AAAA` }),
      { problem: "invalid" },
    ],
    [
      "a text without a code",
      async () => ({ kind: "code", text: pad }),
      { problem: "noCode" },
    ],
  ];

  it.each(jobs)("answers for %s what the inline parser answers", async (_, make, kind) => {
    const job = await make();
    const expected = await inline(job);
    expect(expected).toEqual(kind);
    vi.stubGlobal("Worker", ModuleWorker);
    ModuleWorker.made = ModuleWorker.terminated = 0;
    expect(await offThread(job)).toEqual(expected);
    expect([ModuleWorker.made, ModuleWorker.terminated]).toEqual([1, 1]);
    // Where no worker runs, and where the worker cannot start, this thread answers the same.
    vi.stubGlobal("Worker", undefined);
    expect(await offThread(job)).toEqual(expected);
    vi.stubGlobal("Worker", DeadWorker);
    expect(await offThread(job)).toEqual(expected);
  });

  it("keeps a short text on this thread", async () => {
    vi.stubGlobal("Worker", ModuleWorker);
    ModuleWorker.made = 0;
    const text = project("short");
    expect(await parseOffThread({ kind: "project", text })).toEqual(
      parseProjectFile(text),
    );
    expect(ModuleWorker.made).toBe(0);
  });

  it("answers a failure it cannot name as the failure's text", async () => {
    const reply = await answerJob({ kind: "project", text: null as never });
    expect("failure" in reply && typeof reply.failure).toBe("string");
  });
});
