// The first start's chooser: a starter pack or an empty library. It has no way out but a choice.
import { useRef } from "react";
import { useDocStore } from "../documents/store";
import type { StarterPackId } from "../documents/starter";
import { Dialog } from "../platform/Dialog";
import { useTranslate } from "../platform/texts/translate";
import { starterPackIds } from "./source";

export function StarterDialog() {
  const t = useTranslate();
  // A second click before the dialog has gone would add the pack twice.
  const chosen = useRef(false);
  const choose = (id: StarterPackId | null) => {
    if (chosen.current) return;
    chosen.current = true;
    void useDocStore.getState().applyStarter(id);
  };

  return (
    <Dialog kind="starter" title={t("starter.title")} data-starter="dialog">
      <p className="muted">{t("starter.intro")}</p>
      <div className="starter-grid">
        {starterPackIds.map((id) => (
          <button
            key={id}
            className="starter-card"
            data-starter={id}
            onClick={() => choose(id)}
          >
            <strong>{t(`starter.${id}`)}</strong>
            <small>{t(`starter.${id}Hint`)}</small>
          </button>
        ))}
        <button
          className="starter-card plain"
          data-starter="empty"
          onClick={() => choose(null)}
        >
          <strong>{t("starter.empty")}</strong>
          <small>{t("starter.emptyHint")}</small>
        </button>
      </div>
    </Dialog>
  );
}
