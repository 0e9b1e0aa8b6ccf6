// A stand-in for the shell's channel whose answers a test scripts, holds back and releases.
import type { Ipc, ShellEvent } from "../platform/ipc";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Held {
  /** Lets the held call answer with this value, or fail with it when `fail` is set. */
  release(value?: unknown, fail?: boolean): void;
}

export class ScriptedChannel implements Ipc {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  handlers = new Map<string, Set<(e: ShellEvent) => void>>();

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    return (answer ? await answer(args) : null) as T;
  }

  async listen<T>(event: string, handler: (e: ShellEvent<T>) => void) {
    const set = this.handlers.get(event) ?? new Set();
    const h = handler as (e: ShellEvent) => void;
    set.add(h);
    this.handlers.set(event, set);
    return () => void set.delete(h);
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }

  /** The next call of `cmd` waits until the test releases it; later calls answer as before. */
  hold(cmd: string): Held {
    const before = this.answers.get(cmd);
    let settle: ((v: { value: unknown; fail: boolean }) => void) | null = null;
    const outcome = new Promise<{ value: unknown; fail: boolean }>((ok) => (settle = ok));
    this.answers.set(cmd, async () => {
      if (before) this.answers.set(cmd, before);
      else this.answers.delete(cmd);
      const { value, fail } = await outcome;
      if (fail) throw value;
      return value;
    });
    return { release: (value = null, fail = false) => settle!({ value, fail }) };
  }

  argsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
