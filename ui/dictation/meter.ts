// How the microphone's level and the recording's length are drawn.

export function meterWidth(level: number): number {
  return Math.min(100, Math.round(level * 140));
}

export function elapsedText(secs: number): string {
  const s = Math.floor(secs % 60);
  return `${Math.floor(secs / 60)}:${s < 10 ? "0" : ""}${s}`;
}
