import { vi } from "vitest";

/**
 * Waits until `check` passes. A loaded machine can take seconds for what takes milliseconds here, so the
 * bound is long: it only ends a wait for a condition that will never hold.
 */
export function eventually<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: 30_000, interval: 10 });
}
