// The library's small line icons.
const props = {
  width: 14,
  height: 14,
  viewBox: "0 0 16 16",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.4,
  strokeLinecap: "round",
  strokeLinejoin: "round",
  "aria-hidden": true,
} as const;

export function FolderIcon() {
  return (
    <svg {...props}>
      <path d="M1.5 4.5v8h13v-7H8L6.5 4H1.5z" />
    </svg>
  );
}

export function FolderArrowIcon() {
  return (
    <svg {...props}>
      <path d="M1.5 4.5v8h8M1.5 4.5H6.5L8 5.5h6.5v3" />
      <path d="M11 11h4M13.5 9.5 15 11l-1.5 1.5" />
    </svg>
  );
}

export function ShareIcon() {
  return (
    <svg {...props}>
      <path d="M8 10V2M5 4.5 8 1.5l3 3M3 8v6h10V8" />
    </svg>
  );
}

export function ImportIcon() {
  return (
    <svg {...props}>
      <path d="M8 1.5v8M5 6.5l3 3 3-3M3 11v3h10v-3" />
    </svg>
  );
}
