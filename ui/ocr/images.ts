// Image files of a paste or a drop, and what their headers say before anything is decoded.

/** The image files of a paste's or a drop's data, in their order. */
export function imageFiles(data: DataTransfer | null | undefined): File[] {
  if (!data) return [];
  let files = Array.from(data.files ?? []);
  // Some pastes carry their picture only as an item.
  if (files.length === 0)
    files = Array.from(data.items ?? [])
      .filter((item) => item.kind === "file")
      .map((item) => item.getAsFile())
      .filter((f): f is File => f !== null);
  return files.filter((f) => f.type.startsWith("image/"));
}

/**
 * The pictures on the system clipboard. This web view hands a paste of a clipboard that holds only a
 * picture over empty; the asynchronous clipboard still reads it.
 */
export async function clipboardImages(): Promise<File[]> {
  const files: File[] = [];
  try {
    for (const item of await navigator.clipboard.read()) {
      const type = item.types.find((t) => t.startsWith("image/"));
      if (!type) continue;
      const blob = await item.getType(type);
      files.push(new File([blob], `image.${type.slice(6)}`, { type }));
    }
  } catch (e) {
    console.warn("the clipboard could not be read:", e);
  }
  return files;
}

/** Larger pictures are refused by their header: decoding them could take the web process down. */
export const MAX_IMAGE_PIXELS = 40_000_000;

export class ImageRefused extends Error {}

export interface ImageSize {
  width: number;
  height: number;
}

// A JPEG may carry metadata segments before its frame header.
const HEADER_BYTES = 1 << 20;

function jpegSize(b: Uint8Array, v: DataView): ImageSize | null {
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return null;
    const marker = b[i + 1];
    if (marker === 0xff) {
      i++;
      continue;
    }
    // Markers without a length.
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      i += 2;
      continue;
    }
    const length = v.getUint16(i + 2);
    const isFrame =
      marker >= 0xc0 &&
      marker <= 0xcf &&
      marker !== 0xc4 &&
      marker !== 0xc8 &&
      marker !== 0xcc;
    if (isFrame)
      return { height: v.getUint16(i + 5), width: v.getUint16(i + 7) };
    if (length < 2) return null;
    i += 2 + length;
  }
  return null;
}

function webpSize(b: Uint8Array, v: DataView): ImageSize | null {
  const chunk = String.fromCharCode(...b.subarray(12, 16));
  if (chunk === "VP8X" && b.length >= 30)
    return {
      width: 1 + (b[24] | (b[25] << 8) | (b[26] << 16)),
      height: 1 + (b[27] | (b[28] << 8) | (b[29] << 16)),
    };
  if (chunk === "VP8 " && b.length >= 30 && b[23] === 0x9d && b[24] === 0x01)
    return {
      width: v.getUint16(26, true) & 0x3fff,
      height: v.getUint16(28, true) & 0x3fff,
    };
  if (chunk === "VP8L" && b.length >= 25 && b[20] === 0x2f) {
    const bits = v.getUint32(21, true);
    return { width: 1 + (bits & 0x3fff), height: 1 + ((bits >>> 14) & 0x3fff) };
  }
  return null;
}

/** Width and height from the header of a PNG, JPEG, GIF, BMP or WebP file; null for anything else. */
export function headerSize(bytes: Uint8Array): ImageSize | null {
  const b = bytes;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const starts = (...sig: number[]) =>
    b.length >= sig.length && sig.every((x, i) => b[i] === x);
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a) && b.length >= 24)
    return { width: v.getUint32(16), height: v.getUint32(20) };
  if (starts(0xff, 0xd8)) return jpegSize(b, v);
  if (starts(0x47, 0x49, 0x46, 0x38) && b.length >= 10)
    return { width: v.getUint16(6, true), height: v.getUint16(8, true) };
  if (starts(0x42, 0x4d) && b.length >= 26)
    return {
      width: Math.abs(v.getInt32(18, true)),
      height: Math.abs(v.getInt32(22, true)),
    };
  if (
    starts(0x52, 0x49, 0x46, 0x46) &&
    b.length >= 16 &&
    String.fromCharCode(...b.subarray(8, 12)) === "WEBP"
  )
    return webpSize(b, v);
  return null;
}

/** The picture's size by its header; refuses what cannot be read or is too large to decode safely. */
export async function checkImage(file: Blob): Promise<ImageSize> {
  const head = new Uint8Array(await file.slice(0, HEADER_BYTES).arrayBuffer());
  const size = headerSize(head);
  if (!size || size.width <= 0 || size.height <= 0)
    throw new ImageRefused("not a readable image");
  if (size.width * size.height > MAX_IMAGE_PIXELS)
    throw new ImageRefused(
      `image too large: ${size.width} × ${size.height} pixels`,
    );
  return size;
}
