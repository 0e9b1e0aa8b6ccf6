import { checkImage } from "./images";
import { cleanRecognizedText } from "./text";
import { readImageText } from "./worker";

/** The cleaned text the image shows, possibly empty. */
export async function recognizeImage(file: Blob): Promise<string> {
  await checkImage(file);
  return cleanRecognizedText(await readImageText(file));
}
