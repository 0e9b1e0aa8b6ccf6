#!/usr/bin/env node
// build-settings.mjs OUT: writes the build settings both builds of one build folder read (the page's Vite
// build and the program's CMake build) into OUT, the folder's build-settings.json: two build folders of one
// checkout keep settings of their own. Each setting is declared once in config/build-settings.json (name,
// default, meaning); an environment variable of the same name, when set, takes the place of the default.
// The file is rewritten only when its content changes, so an unchanged setting rebuilds nothing.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const DECLARATIONS = resolve(root, "config/build-settings.json");

const HOST = /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$/;

function check(name, value, kind) {
  // The native build compiles each value into a C string literal.
  if (/["\\\p{Cc}]/u.test(value)) throw new Error(`${name}: quotes, backslashes and control characters are not allowed`);
  if (kind === "host" && !HOST.test(value)) throw new Error(`${name}: "${value}" is not a host name`);
}

/** The settings as the builds see them: { settings: { NAME: value }, page: [names the page's build reads] }. */
export function resolveSettings(env = process.env) {
  const declared = JSON.parse(readFileSync(DECLARATIONS, "utf8"));
  const settings = {};
  const page = [];
  for (const [name, d] of Object.entries(declared)) {
    if (typeof d.default !== "string" || typeof d.about !== "string")
      throw new Error(`${DECLARATIONS}: ${name} needs a "default" and an "about" text`);
    const value = env[name] ?? d.default;
    check(name, value, d.kind);
    settings[name] = value;
    if (d.page) page.push(name);
  }
  return { settings, page };
}

/** Writes the resolved settings into `out` unless it holds them already; answers them. */
export function writeSettings(out, env = process.env) {
  const resolved = resolveSettings(env);
  const text = JSON.stringify(resolved, null, 2) + "\n";
  let current = null;
  try {
    current = readFileSync(out, "utf8");
  } catch {
    /* not written yet */
  }
  if (current !== text) {
    mkdirSync(dirname(out), { recursive: true });
    // Written aside and renamed: a build reading it meanwhile sees the old file or the new one, whole.
    const tmp = `${out}.${process.pid}.tmp`;
    writeFileSync(tmp, text);
    renameSync(tmp, out);
  }
  return resolved;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    if (process.argv.length !== 3) throw new Error("usage: build-settings.mjs OUT");
    writeSettings(resolve(process.argv[2]));
  } catch (e) {
    console.error(`build settings: ${e.message}`);
    process.exit(1);
  }
}
