import type { Plugin } from "vite";
import { transformWithOxc } from "vite";
import { readFileSync } from "node:fs";

/** The import suffix that asks for a text table as its JSON text. */
export const TABLE_TEXT = "?table-text";

/**
 * `import text from "./tables/xx.ts?table-text"` gives the table as one string of JSON. A string is
 * scanned, not compiled, when the page's script is parsed: only the tables the page reads are parsed,
 * when it first reads them, instead of all of them as object literals before the first paint.
 */
export function textTablesAsText(): Plugin {
  return {
    name: "text-tables-as-text",
    enforce: "pre",
    async load(id) {
      if (!id.endsWith(TABLE_TEXT)) return null;
      const file = id.slice(0, -TABLE_TEXT.length);
      this.addWatchFile(file);
      const { code } = await transformWithOxc(readFileSync(file, "utf8"), file, { lang: "ts" });
      const module = (await import(
        `data:text/javascript;base64,${Buffer.from(code).toString("base64")}`
      )) as Record<string, unknown>;
      const tables = Object.values(module);
      if (tables.length !== 1 || typeof tables[0] !== "object")
        this.error(`${file} must export exactly one table`);
      return `export default ${JSON.stringify(JSON.stringify(tables[0]))};`;
    },
  };
}
