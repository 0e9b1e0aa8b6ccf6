import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../platform/texts";
import { registerNamePrompt, type NameRequest } from "../platform/pageDialogs";

export function NamePromptDialog() {
  const t = useTranslate();
  const [request, setRequest] = useState<NameRequest | null>(null);
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);

  useEffect(
    () =>
      registerNamePrompt((next) => {
        setRequest(next);
        if (next) setText(next.initial);
      }),
    [],
  );

  useEffect(() => {
    if (!request) return;
    field.current?.focus();
    field.current?.select();
  }, [request]);

  if (!request) return null;
  return (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) request.answer(null);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          request.answer(null);
        }
      }}
    >
      <form
        className="dialog name-prompt"
        role="dialog"
        aria-modal="true"
        onSubmit={(e) => {
          e.preventDefault();
          request.answer(text);
        }}
      >
        <label>
          <span>{request.label}</span>
          <input
            ref={field}
            value={text}
            spellCheck={false}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        <div className="dialog-actions">
          <button type="button" onClick={() => request.answer(null)}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary">
            {t("common.ok")}
          </button>
        </div>
      </form>
    </div>
  );
}
