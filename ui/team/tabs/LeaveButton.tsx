// Leaving the team: the button, which asks first where told to.
import { backend } from "../../platform/backend";
import { useTranslate } from "../../platform/texts";
import { useTeamStore } from "../store";

export function LeaveButton({ confirm }: { confirm: boolean }) {
  const t = useTranslate();
  const leave = useTeamStore((s) => s.leave);
  return (
    <button
      data-team-leave=""
      onClick={async () => {
        if (
          confirm &&
          !(await backend.ask(t("team.leaveConfirm"), { kind: "warning" }))
        )
          return;
        await leave();
      }}
    >
      {t("team.leave")}
    </button>
  );
}
