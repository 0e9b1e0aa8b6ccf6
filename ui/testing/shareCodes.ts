// Codes made the way a sender's application makes them, from any JSON text, for the tests.
async function deflateRaw(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new CompressionStream("deflate-raw");
  const writer = stream.writable.getWriter();
  void writer.write(bytes as Uint8Array<ArrayBuffer>);
  void writer.close();
  return new Uint8Array(await new Response(stream.readable).arrayBuffer());
}

/** A JSON text as given, raw bytes as given, any other value as its JSON. */
export async function codeOf(prefix: string, json: unknown): Promise<string> {
  const bytes =
    json instanceof Uint8Array
      ? json
      : new TextEncoder().encode(
          typeof json === "string" ? json : JSON.stringify(json),
        );
  const packed = await deflateRaw(bytes);
  return prefix + Buffer.from(packed).toString("base64url");
}
