// Types of build-settings.mjs for the page's Vite config.
export interface BuildSettings {
  /** Every setting's value, by name. */
  settings: Record<string, string>;
  /** The names the page's build reads. */
  page: string[];
}
export const DECLARATIONS: string;
export function resolveSettings(env?: Record<string, string | undefined>): BuildSettings;
export function writeSettings(out: string, env?: Record<string, string | undefined>): BuildSettings;
