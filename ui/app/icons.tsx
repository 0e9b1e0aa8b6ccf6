// Line icons in a 16 by 16 box, drawn in the current text colour.
const common = {
  width: 16,
  height: 16,
  viewBox: "0 0 16 16",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.3,
  "aria-hidden": true,
} as const;

export function PaneIcon({
  side,
  filled,
}: {
  side: "left" | "right";
  filled: boolean;
}) {
  const divider = side === "left" ? 6 : 10;
  return (
    <svg {...common}>
      {filled && (
        <rect
          x={side === "left" ? 1.5 : divider}
          y={2.5}
          width={side === "left" ? divider - 1.5 : 14.5 - divider}
          height={11}
          fill="currentColor"
          fillOpacity={0.35}
          stroke="none"
        />
      )}
      <rect x={1.5} y={2.5} width={13} height={11} rx={1.5} />
      <line x1={divider} y1={2.5} x2={divider} y2={13.5} />
    </svg>
  );
}

export function MenuIcon() {
  return (
    <svg {...common}>
      <path d="M3 4.5h10M3 8h10M3 11.5h10" strokeLinecap="round" />
    </svg>
  );
}

export function ProjectsIcon() {
  return (
    <svg {...common}>
      <path
        d="M8 1.8 13.5 4.8v6.4L8 14.2 2.5 11.2V4.8Z"
        strokeLinejoin="round"
      />
      <path d="M2.5 4.8 8 7.8l5.5-3M8 7.8v6.4" strokeLinejoin="round" />
    </svg>
  );
}
