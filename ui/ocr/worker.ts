// The one OCR worker, kept with its language key ("eng+deu", "eng+deu+fra", …). It is made on the first
// recognition and made anew only when the interface language changes the list of OCR languages.
import { currentLanguage } from "../platform/texts";
import { ocrLanguages } from "./languages";

export interface OcrWorker {
  recognize(image: Blob): Promise<{ data: { text: string } }>;
  terminate(): Promise<unknown>;
}

/** Makes a worker reading the given languages. */
export type OcrEngine = (languages: string[]) => Promise<OcrWorker>;

interface Entry {
  key: string;
  worker: Promise<OcrWorker>;
  jobs: number;
  retired: boolean;
}

export interface OcrWorkers {
  /** The worker for the current interface language. */
  worker(): Promise<OcrWorker>;
  /** The image's plain text, read by that worker. */
  recognize(image: Blob): Promise<string>;
}

export function ocrWorkers(
  engine: OcrEngine,
  language: () => string = currentLanguage,
): OcrWorkers {
  let current: Entry | null = null;

  // A replaced worker ends once it is ready and its own jobs are done.
  const end = (entry: Entry) => {
    if (entry.retired && entry.jobs === 0)
      entry.worker.then((w) => w.terminate()).catch(() => {});
  };

  const entry = (): Entry => {
    const languages = ocrLanguages(language());
    const key = languages.join("+");
    if (current && current.key !== key) {
      current.retired = true;
      end(current);
      current = null;
    }
    if (!current) {
      const made: Entry = {
        key,
        worker: engine(languages),
        jobs: 0,
        retired: false,
      };
      made.worker.catch(() => {
        if (current === made) current = null;
      });
      current = made;
    }
    return current;
  };

  return {
    worker: () => entry().worker,
    async recognize(image) {
      const e = entry();
      e.jobs++;
      try {
        const w = await e.worker;
        return (await w.recognize(image)).data.text;
      } finally {
        e.jobs--;
        end(e);
      }
    },
  };
}

// The engine's files are the application's own assets. The worker starts from a blob: URL, where only
// absolute addresses reach them.
const asset = (path: string) => new URL(path, location.href).href;

export const tesseractEngine: OcrEngine = async (languages) => {
  const { createWorker, OEM } = await import("tesseract.js");
  return createWorker(languages, OEM.LSTM_ONLY, {
    workerPath: asset("/ocr/worker.min.js"),
    corePath: asset("/ocr"),
    langPath: asset("/ocr"),
    gzip: true,
    workerBlobURL: true,
    // The data is built in; a second copy in the web view's storage gains nothing.
    cacheMethod: "none",
    errorHandler: (e: unknown) => console.error("OCR:", e),
  });
};

const shared = ocrWorkers(tesseractEngine);

/** The worker for the current interface language. */
export const ocrWorker = (): Promise<OcrWorker> => shared.worker();

/** Recognises through the shared worker. */
export const readImageText = (image: Blob): Promise<string> =>
  shared.recognize(image);
