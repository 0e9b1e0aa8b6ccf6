import { describe, expect, it } from "vitest";
import { ocrWorkers, type OcrWorker } from "./worker";

/** An engine that makes workers on request; each creation waits for the test to settle it. */
function fakeEngine() {
  const made: {
    languages: string[];
    ended: boolean;
    settle: (fail?: boolean) => void;
    jobs: { image: Blob; finish: (text: string) => void }[];
  }[] = [];
  const engine = (languages: string[]) =>
    new Promise<OcrWorker>((resolve, reject) => {
      const rec: (typeof made)[number] = {
        languages,
        ended: false,
        jobs: [],
        settle: (fail) => {
          if (fail) return reject(new Error("no core"));
          resolve({
            recognize: (image) =>
              new Promise((done) =>
                rec.jobs.push({
                  image,
                  finish: (text) => done({ data: { text } }),
                }),
              ),
            terminate: async () => {
              rec.ended = true;
            },
          });
        },
      };
      made.push(rec);
    });
  return { engine, made };
}

const settled = () => new Promise((r) => setTimeout(r, 0));

describe("the OCR worker", () => {
  it("is made once for the language and shared by callers meanwhile", async () => {
    const { engine, made } = fakeEngine();
    const workers = ocrWorkers(engine, () => "it");
    const a = workers.worker();
    const b = workers.worker();
    expect(made.map((m) => m.languages)).toEqual([["eng", "deu", "ita"]]);
    made[0].settle();
    expect(await a).toBe(await b);
  });

  it("is kept between German and English, and replaced for French", async () => {
    const { engine, made } = fakeEngine();
    let lang = "de";
    const workers = ocrWorkers(engine, () => lang);
    const first = workers.worker();
    made[0].settle();
    await first;
    lang = "en";
    expect(await workers.worker()).toBe(await first);
    lang = "fr";
    const second = workers.worker();
    expect(made.map((m) => m.languages)).toEqual([
      ["eng", "deu"],
      ["eng", "deu", "fra"],
    ]);
    await settled();
    expect(made[0].ended).toBe(true);
    made[1].settle();
    expect(await second).not.toBe(await first);
  });

  it("ends a replaced worker only once it is ready", async () => {
    const { engine, made } = fakeEngine();
    let lang = "es";
    const workers = ocrWorkers(engine, () => lang);
    void workers.worker();
    lang = "it";
    void workers.worker();
    await settled();
    expect(made[0].ended).toBe(false);
    made[0].settle();
    await settled();
    expect(made[0].ended).toBe(true);
  });

  it("lets a replaced worker finish the job it has before it ends", async () => {
    const { engine, made } = fakeEngine();
    let lang = "de";
    const workers = ocrWorkers(engine, () => lang);
    const text = workers.recognize(new Blob(["a"]));
    made[0].settle();
    await settled();
    lang = "fr";
    void workers.worker();
    await settled();
    expect(made[0].ended).toBe(false);
    made[0].jobs[0].finish("Hallo");
    expect(await text).toBe("Hallo");
    await settled();
    expect(made[0].ended).toBe(true);
  });

  it("is tried again after a failed creation", async () => {
    const { engine, made } = fakeEngine();
    const workers = ocrWorkers(engine, () => "de");
    const failed = workers.recognize(new Blob(["a"]));
    made[0].settle(true);
    await expect(failed).rejects.toThrow("no core");
    const again = workers.worker();
    expect(made).toHaveLength(2);
    made[1].settle();
    await expect(again).resolves.toBeDefined();
  });

  it("hands the images to the one worker in turn", async () => {
    const { engine, made } = fakeEngine();
    const workers = ocrWorkers(engine, () => "en");
    const one = workers.recognize(new Blob(["1"]));
    const two = workers.recognize(new Blob(["2"]));
    made[0].settle();
    await settled();
    expect(made).toHaveLength(1);
    expect(made[0].jobs).toHaveLength(2);
    made[0].jobs[1].finish("second");
    made[0].jobs[0].finish("first");
    expect([await one, await two]).toEqual(["first", "second"]);
  });
});
