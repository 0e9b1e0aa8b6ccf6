// The stored copy of a pasted picture: at most 1,600 pixels wide, WebP at quality 0.9. The web view's
// canvas answers PNG when asked for WebP, so a WebAssembly encoder does the encoding.
import { checkImage, type ImageSize } from "./images";

export const MAX_PICTURE_WIDTH = 1600;
const WEBP_QUALITY = 90;
// The encoder's effort: its default (4) took about twice as long here.
const WEBP_METHOD = 2;

/** The stored size: scaled down to the width limit, never up; at least one pixel each way. */
export function shrunkSize(
  width: number,
  height: number,
  maxWidth = MAX_PICTURE_WIDTH,
): ImageSize {
  const factor = Math.min(1, maxWidth / width);
  return {
    width: Math.max(1, Math.round(width * factor)),
    height: Math.max(1, Math.round(height * factor)),
  };
}

type WebpModule = typeof import("@jsquash/webp/encode.js");
let encoder: Promise<WebpModule> | null = null;

// Loaded on the first picture; a failed load is tried again with the next one.
function webpEncoder(): Promise<WebpModule> {
  if (!encoder) {
    const loading = import("@jsquash/webp/encode.js").then(async (mod) => {
      await mod.init();
      return mod;
    });
    encoder = loading;
    loading.catch(() => {
      if (encoder === loading) encoder = null;
    });
  }
  return encoder;
}

function dataUrl(bytes: ArrayBuffer, type: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      typeof reader.result === "string"
        ? resolve(reader.result)
        : reject(new Error("read failed"));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(new Blob([bytes], { type }));
  });
}

/** The picture as a WebP data URL, scaled down to `maxWidth`. */
export async function shrinkImage(
  file: Blob,
  maxWidth = MAX_PICTURE_WIDTH,
): Promise<string> {
  const start = performance.now();
  await checkImage(file);
  const bitmap = await createImageBitmap(file);
  let pixels: ImageData;
  try {
    const { width, height } = shrunkSize(bitmap.width, bitmap.height, maxWidth);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    // Read back at once: a canvas kept in software hands its pixels over without a copy from the GPU.
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) throw new Error("no 2d canvas");
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, 0, 0, width, height);
    pixels = ctx.getImageData(0, 0, width, height);
  } finally {
    bitmap.close();
  }
  const { default: encode } = await webpEncoder();
  const webp = await encode(pixels, {
    quality: WEBP_QUALITY,
    method: WEBP_METHOD,
  });
  const url = await dataUrl(webp, "image/webp");
  // The benchmark reads this from the window's timeline.
  try {
    performance.measure("vl:shrink", { start });
  } catch {
    // A timeline without measures only costs the benchmark its figure.
  }
  return url;
}
