import { useEffect, useRef, useState } from "react";
import { useLangStore, useTranslate } from "../platform/texts";
import { MenuIcon } from "./icons";
import { menuShortcutLabel } from "./layout";

export interface MenuItem {
  id: string;
  label: string;
  hint?: string;
  action: () => void;
}

export interface MenuSection {
  title: string;
  items: MenuItem[];
}

export interface MainMenuActions {
  newTab: () => void;
  reopen: () => void;
  openFiles: () => void;
  exportPrompt: () => void;
  copyResult: () => void;
  exportResult: () => void;
  toggleSide: () => void;
  togglePanel: () => void;
  openSettings: () => void;
  openTeam: () => void;
  openAbout: () => void;
}

export function MainMenu({
  actions,
  latest = null,
}: {
  actions: MainMenuActions;
  /** A newer version the update check found, or null. */
  latest?: string | null;
}) {
  const t = useTranslate();
  const lang = useLangStore((s) => s.lang);
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const hint = menuShortcutLabel(lang);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const sections: MenuSection[] = [
    {
      title: t("menu.file"),
      items: [
        {
          id: "new",
          label: t("menu.newTab"),
          hint: hint("T"),
          action: actions.newTab,
        },
        {
          id: "reopen",
          label: t("menu.reopen"),
          hint: hint("T", true),
          action: actions.reopen,
        },
        {
          id: "open",
          label: t("menu.import"),
          hint: hint("O"),
          action: actions.openFiles,
        },
        {
          id: "saveas",
          label: t("menu.exportPrompt"),
          hint: hint("S", true),
          action: actions.exportPrompt,
        },
      ],
    },
    {
      title: t("menu.prompt"),
      items: [
        {
          id: "copy",
          label: t("menu.copyResult"),
          hint: hint("C", true),
          action: actions.copyResult,
        },
        {
          id: "export",
          label: t("menu.exportResult"),
          action: actions.exportResult,
        },
      ],
    },
    {
      title: t("menu.view"),
      items: [
        {
          id: "side",
          label: t("menu.toggleSide"),
          hint: hint("B"),
          action: actions.toggleSide,
        },
        {
          id: "panel",
          label: t("menu.togglePanel"),
          hint: hint("B", true),
          action: actions.togglePanel,
        },
        {
          id: "settings",
          label: t("menu.settings"),
          action: actions.openSettings,
        },
      ],
    },
    {
      title: t("menu.account"),
      items: [
        {
          id: "team",
          label: t("menu.team"),
          action: actions.openTeam,
        },
        ...(latest
          ? [
              {
                id: "update",
                label: t("menu.updateAvailable", { version: latest }),
                action: actions.openAbout,
              },
            ]
          : []),
        { id: "about", label: t("menu.about"), action: actions.openAbout },
      ],
    },
  ];

  return (
    <div className="app-menu" ref={wrap}>
      <button
        className={`icon app-menu-btn${latest ? " has-update" : ""}`}
        title={
          latest ? t("menu.titleUpdate", { version: latest }) : t("menu.title")
        }
        aria-label={t("menu.title")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <MenuIcon />
        {latest && <span className="menu-dot" />}
      </button>
      {open && (
        <div className="menu right main-menu" role="menu">
          {sections.map((section, i) => (
            <div
              key={section.title}
              className="menu-section"
              role="group"
              aria-label={section.title}
            >
              {i > 0 && <hr />}
              <div className="menu-title">{section.title}</div>
              {section.items.map((item) => (
                <button
                  key={item.id}
                  role="menuitem"
                  data-id={item.id}
                  onClick={() => {
                    setOpen(false);
                    item.action();
                  }}
                >
                  <span>{item.label}</span>
                  {item.hint && <kbd>{item.hint}</kbd>}
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
