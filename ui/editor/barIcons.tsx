// The editor bar's 14-pixel line icons on a 16-unit grid, in the current text colour.
import type { ReactNode } from "react";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg
      className="bi"
      width={14}
      height={14}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const BAR_ICONS = {
  block: (
    <Icon>
      <path d="M8 1.8 13.5 4.8v6.4L8 14.2 2.5 11.2V4.8Z" />
      <path d="M2.5 4.8 8 7.8l5.5-3M8 7.8v6.4" />
    </Icon>
  ),
  template: (
    <Icon>
      <path d="M3.5 1.8h6l3 3v9.4h-9Z" />
      <path d="M9.5 1.8v3h3M5.5 8.5h5M5.5 11h5" />
    </Icon>
  ),
  variable: (
    <Icon>
      <path d="M5.5 2.5c-1.5 0-2 .7-2 2v1.7c0 .9-.5 1.5-1.5 1.8 1 .3 1.5.9 1.5 1.8v1.7c0 1.3.5 2 2 2" />
      <path d="M10.5 2.5c1.5 0 2 .7 2 2v1.7c0 .9.5 1.5 1.5 1.8-1 .3-1.5.9-1.5 1.8v1.7c0 1.3-.5 2-2 2" />
    </Icon>
  ),
  ai: (
    <Icon>
      <path d="M6 2.5 7.2 6 10.5 7.2 7.2 8.4 6 11.9 4.8 8.4 1.5 7.2 4.8 6Z" />
      <path d="M12 9.5l.6 1.6 1.6.6-1.6.6-.6 1.6-.6-1.6-1.6-.6 1.6-.6Z" />
    </Icon>
  ),
  mic: (
    <Icon>
      <rect x="5.8" y="1.8" width="4.4" height="8" rx="2.2" />
      <path d="M3.5 7.8a4.5 4.5 0 0 0 9 0M8 12.3v2" />
    </Icon>
  ),
  tab: (
    <Icon>
      <rect x="2" y="4.5" width="8.5" height="8.5" rx="1.2" />
      <path d="M5.5 4.5V3.2c0-.7.5-1.2 1.2-1.2h6.1c.7 0 1.2.5 1.2 1.2v6.1c0 .7-.5 1.2-1.2 1.2h-2.3" />
    </Icon>
  ),
  library: (
    <Icon>
      <path d="M2 4h7M2 8h7M2 12h5M12.5 9v5M10 11.5h5" />
    </Icon>
  ),
  undo: (
    <Icon>
      <path d="M5.5 3 2.5 6l3 3" />
      <path d="M2.5 6h6.8a4 4 0 0 1 0 8H7" />
    </Icon>
  ),
  redo: (
    <Icon>
      <path d="M10.5 3l3 3-3 3" />
      <path d="M13.5 6H6.7a4 4 0 0 0 0 8H9" />
    </Icon>
  ),
  ul: (
    <Icon>
      <path d="M6 4h8M6 8h8M6 12h8" />
      <path d="M2.5 4h.01M2.5 8h.01M2.5 12h.01" strokeWidth={2} />
    </Icon>
  ),
  quote: (
    <Icon>
      <path d="M3 9.5c0-2.5 1-4.2 3-5M3 9.5h3v3H3ZM9.5 9.5c0-2.5 1-4.2 3-5M9.5 9.5h3v3h-3Z" />
    </Icon>
  ),
  codeblock: (
    <Icon>
      <path d="M5 4.5 1.8 8 5 11.5M11 4.5 14.2 8 11 11.5M9.2 3 6.8 13" />
    </Icon>
  ),
};
