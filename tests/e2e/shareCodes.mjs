// Share codes made outside the application, as another sender's copy would make them.
export async function codeOf(prefix, value) {
  const text = typeof value === "string" ? value : JSON.stringify(value);
  const stream = new Blob([new TextEncoder().encode(text)])
    .stream()
    .pipeThrough(new CompressionStream("deflate-raw"));
  return (
    prefix +
    Buffer.from(await new Response(stream).arrayBuffer()).toString("base64url")
  );
}

/** A pack at its limits: 60 items and 10 example prompts, each a few kilobytes. */
export function largePack({ items = 60, prompts = 10, size = 5000 } = {}) {
  // Words that deflate poorly enough to give a code of real size.
  let seed = 7;
  const word = () => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return seed.toString(36);
  };
  const text = (n) => {
    const out = [];
    for (let len = 0; len < n;) {
      const w = word();
      out.push(w);
      len += w.length + 1;
    }
    return out.join(" ").slice(0, n);
  };
  return {
    v: 1,
    id: "pack-bench-01",
    title: "Bench pack",
    description: "Sixty blocks and ten prompts.",
    lang: "en",
    version: 3,
    items: Array.from({ length: items }, (_, i) => ({
      v: 1,
      kind: i % 5 === 0 ? "template" : "snippet",
      id: `bench-item-${String(i).padStart(3, "0")}`,
      title: `Bench block ${i}`,
      content: text(size),
      version: 1 + (i % 4),
    })),
    prompts: Array.from({ length: prompts }, (_, i) => ({
      title: `Bench prompt ${i}`,
      content: text(size),
    })),
  };
}
