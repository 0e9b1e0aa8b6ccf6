// An in-memory stand-in for the shell's channel with the store and window plugins.
import type { Ipc, ShellEvent } from "../platform/ipc";

type Entries = Record<string, unknown>;

export class FakeShell implements Ipc {
  /** What is on disk, per store file. */
  disk = new Map<string, Entries>();
  /** The plugin's loaded copy, changed by set and written by save. */
  loaded = new Map<string, Entries>();
  log: string[] = [];
  /** Files whose load the plugin refuses, as it does for a file that is no JSON object. */
  unreadable = new Set<string>();
  /** Whether copying a file aside fails. */
  failingCopies = false;
  /** Number of saves still to fail. */
  failingSaves = 0;
  /** When set, each save waits for it before it writes. */
  saveGate: (() => Promise<void>) | null = null;
  handlers = new Map<string, Set<(e: ShellEvent) => void>>();
  /** The parts of a text still coming, per store file. */
  parts = new Map<string, string>();
  /** Whether the store plugin is missing; the core then answers each store call as not found. */
  missing = false;
  /** When set, every failure says this instead of the core's message: the page must decide by the kind alone. */
  reworded: string | null = null;

  /** A failure as the core answers it: its kind and its message. */
  private fail(kind: string, message: string) {
    return { kind, message: this.reworded ?? message };
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const path = args.path as string;
    if (this.missing && cmd.startsWith("plugin:store|")) {
      throw this.fail("not_found", `command ${cmd} not found`);
    }
    switch (cmd) {
      case "plugin:store|load": {
        this.log.push(`load ${path}`);
        if (this.unreadable.has(path)) throw this.fail("unreadable", `${path}: not a JSON object`);
        const entries = structuredClone(this.disk.get(path) ?? {});
        this.loaded.set(path, entries);
        return entries as T;
      }
      case "plugin:store|set": {
        this.log.push(`set ${path}`);
        const entries = this.loaded.get(path) ?? {};
        entries[args.key as string] = structuredClone(args.value);
        this.loaded.set(path, entries);
        return null as T;
      }
      case "plugin:store|save": {
        this.log.push(`save ${path}`);
        const snapshot = structuredClone(this.loaded.get(path) ?? {});
        if (this.saveGate) await this.saveGate();
        if (this.failingSaves > 0) {
          this.failingSaves--;
          this.log.push(`failed ${path}`);
          throw this.fail("io", "No space left on device");
        }
        this.disk.set(path, snapshot);
        this.log.push(`written ${path}`);
        return null as T;
      }
      case "plugin:store|save_text": {
        // The shell's set then save, on the value the text holds, once its last part is in; a text that is
        // no JSON changes nothing.
        const { part = 0, parts = 1 } = args as { part?: number; parts?: number };
        const kept = part === 0 ? "" : this.parts.get(path);
        this.parts.delete(path);
        if (kept === undefined) throw this.fail("bad_argument", `part ${part} came out of order`);
        const text = kept + (args.text as string);
        if (part + 1 < parts) {
          this.parts.set(path, text);
          return null as T;
        }
        let value: unknown;
        try {
          value = JSON.parse(text);
        } catch {
          throw this.fail("bad_argument", `the value for "${args.key as string}" is not valid JSON; nothing is saved`);
        }
        await this.invoke("plugin:store|set", { path, key: args.key, value });
        return this.invoke<T>("plugin:store|save", { path });
      }
      case "plugin:store|copy_aside": {
        this.log.push(`copy ${path}`);
        if (this.failingCopies) throw this.fail("io", `${path}: cannot be copied aside`);
        const held = this.disk.get(path);
        if (!held) throw this.fail("not_found", `the store file "${path}" held nothing to keep`);
        let n = 1;
        const name = () => (n === 1 ? `${path}.orig` : `${path}.orig.${n}`);
        while (this.disk.has(name())) n++;
        this.disk.set(name(), structuredClone(held));
        return name() as T;
      }
      default:
        return null as T;
    }
  }

  async listen<T>(event: string, handler: (e: ShellEvent<T>) => void) {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler as (e: ShellEvent) => void);
    this.handlers.set(event, set);
    return () => {
      set.delete(handler as (e: ShellEvent) => void);
    };
  }

  stored(path: string): unknown {
    return this.disk.get(path)?.state;
  }
}
