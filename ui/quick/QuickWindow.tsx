import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { fillVariables, listVariables } from "../editor/variables";
import { loadStoreFile, readLocal } from "../documents/persistence";
import { backend } from "../platform/backend";
import { listen } from "../platform/ipc";
import { useTranslate } from "../platform/texts";
import { collectQuickItems, searchQuickItems, snippet, type QuickItem } from "./items";
import { readQuickSettings } from "./settings";
import "./quick.css";

export const QUICK_IDLE_RESET_MS = 600_000;
export const QUICK_SHOW_EVENT = "quick-show";
const STATE_FILE = "state.json";
const KIND_LABEL = { block: "quick.block", template: "quick.template", prompt: "quick.prompt" } as const;

/** The documents as the main window saved them last; nothing when neither the store nor its fallback reads. */
export async function readQuickDocuments(): Promise<QuickItem[]> {
  try {
    return collectQuickItems(await loadStoreFile(STATE_FILE));
  } catch {
    return collectQuickItems(readLocal(STATE_FILE));
  }
}

interface Form {
  item: QuickItem;
  names: string[];
  values: Record<string, string>;
}

/** The text an item copies: every variable filled, trailing white space removed. */
export function quickText(item: QuickItem, values: Record<string, string>): string {
  return fillVariables(item.content, values).trimEnd();
}

async function writeClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    let ok: boolean;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

export function QuickWindow() {
  const t = useTranslate();
  const [items, setItems] = useState<QuickItem[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [form, setForm] = useState<Form | null>(null);
  const [footer, setFooter] = useState("");
  const lastVar = useRef<string | null>(null);
  const lastActivity = useRef(0);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const autopaste = readQuickSettings().autopaste;

  const reset = useCallback(() => {
    setQuery("");
    setSelected(0);
    setForm(null);
    setFooter("");
    lastVar.current = null;
  }, []);

  const load = useCallback(
    async (withReset: boolean) => {
      setItems(await readQuickDocuments());
      setLoaded(true);
      if (withReset || Date.now() - lastActivity.current > QUICK_IDLE_RESET_MS) reset();
      lastActivity.current = Date.now();
      setTimeout(() => {
        const remembered = lastVar.current
          ? document.querySelector<HTMLInputElement>(`input[data-var="${CSS.escape(lastVar.current)}"]`)
          : null;
        (remembered ?? search.current)?.focus();
      }, 30);
    },
    [reset],
  );

  useEffect(() => {
    document.documentElement.classList.add("is-quick");
    void load(true);
    const onShow = () => void load(false);
    window.addEventListener("vl:quick-show", onShow);
    let stop: (() => void) | null = null;
    let gone = false;
    listen(QUICK_SHOW_EVENT, onShow).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
      window.removeEventListener("vl:quick-show", onShow);
    };
  }, [load]);

  const shown = searchQuickItems(items, query);
  const row = Math.min(selected, Math.max(0, shown.length - 1));

  useLayoutEffect(() => {
    list.current?.querySelector(`[data-row="${row}"]`)?.scrollIntoView({ block: "nearest" });
  }, [row]);

  async function copy(item: QuickItem, values: Record<string, string>) {
    if (!(await writeClipboard(quickText(item, values)))) {
      setFooter(t("quick.failed"));
      return;
    }
    reset();
    setFooter(t("quick.copied"));
    await backend.quickHide(true);
  }

  function choose(item: QuickItem) {
    const names = listVariables(item.content);
    if (names.length === 0) return void copy(item, {});
    const values: Record<string, string> = {};
    for (const n of names) values[n] = item.vars[n] ?? "";
    lastVar.current = null;
    setForm({ item, names, values });
  }

  function onKeyDown(e: React.KeyboardEvent) {
    if (e.key === "Escape") {
      e.preventDefault();
      if (form) {
        setForm(null);
        lastVar.current = null;
        setTimeout(() => search.current?.focus(), 0);
      } else {
        reset();
        void backend.quickHide(false);
      }
      return;
    }
    if (form) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelected(Math.min(row + 1, Math.max(0, shown.length - 1)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelected(Math.max(row - 1, 0));
    } else if (e.key === "Enter" && shown[row]) {
      e.preventDefault();
      choose(shown[row]);
    }
  }

  const touch = () => (lastActivity.current = Date.now());

  return (
    <main
      data-view="quick"
      className="quick"
      onKeyDown={(e) => {
        touch();
        onKeyDown(e);
      }}
      onMouseMove={touch}
      onInput={touch}
    >
      {form ? (
        <section className="quick-form" data-quick="form">
          <h2 className="quick-form-title">{form.item.title}</h2>
          <h3 className="quick-form-sub">{t("quick.vars")}</h3>
          {form.names.map((name, i) => (
            <label key={name} className="quick-field">
              <span>{name}</span>
              <input
                data-var={name}
                autoFocus={i === 0}
                value={form.values[name]}
                onFocus={() => (lastVar.current = name)}
                onChange={(e) => setForm({ ...form, values: { ...form.values, [name]: e.target.value } })}
                onKeyDown={(e) => {
                  if (e.key !== "Enter") return;
                  e.preventDefault();
                  const next = form.names[i + 1];
                  if (next) document.querySelector<HTMLInputElement>(`input[data-var="${CSS.escape(next)}"]`)?.focus();
                  else void copy(form.item, form.values);
                }}
              />
            </label>
          ))}
          <pre className="quick-preview" data-quick="preview">
            {quickText(form.item, form.values)}
          </pre>
          <div className="quick-actions">
            <button className="primary" data-action="quick-copy" onClick={() => void copy(form.item, form.values)}>
              {autopaste ? t("quick.copyPaste") : t("quick.copy")}
            </button>
          </div>
        </section>
      ) : (
        <>
          <input
            ref={search}
            className="quick-search"
            data-quick="search"
            placeholder={t("quick.search")}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
              setFooter("");
            }}
          />
          <ul className="quick-list" ref={list} data-quick="list">
            {shown.map((item, i) => (
              <li
                key={`${item.kind}:${item.id}`}
                data-row={i}
                data-kind={item.kind}
                className={`quick-row${i === row ? " on" : ""}`}
                onMouseMove={() => i !== row && setSelected(i)}
                onClick={() => choose(item)}
              >
                <span className={`quick-kind ${item.kind}`}>
                  {t(KIND_LABEL[item.kind])}
                </span>
                <span className="quick-title">{item.title}</span>
                <span className="quick-snippet">{snippet(item.content)}</span>
              </li>
            ))}
            {loaded && shown.length === 0 && (
              <li className="quick-empty" data-quick="none">
                {items.length > 0 ? t("quick.empty") : t("quick.none")}
              </li>
            )}
          </ul>
        </>
      )}
      <footer className="quick-foot">
        <span data-quick="footer">{footer || (form ? t("quick.hintForm") : t("quick.hintList"))}</span>
        <button data-action="quick-open" onClick={() => void backend.quickOpenMain()}>
          {t("quick.openApp")}
        </button>
      </footer>
    </main>
  );
}
