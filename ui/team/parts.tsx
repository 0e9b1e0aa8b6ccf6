// Small pieces of the team dialog: avatars, fingerprints, times, the password block.
import { useTranslate, currentLanguage } from "../platform/texts";
import { MIN_PASSWORD, fingerprint, passwordLength } from "./crypto";
import { avatarHue, initials } from "./audit";
import type { Right } from "./log";

export function Avatar({
  name,
  id,
  large,
  group,
}: {
  name: string;
  id: string;
  large?: boolean;
  group?: boolean;
}) {
  const cls = `team-avatar${group ? " group" : ""}${large ? " large" : ""}`;
  const style = group
    ? undefined
    : { background: `hsl(${avatarHue(id)} 42% 36%)` };
  return (
    <span className={cls} style={style} aria-hidden="true">
      {initials(name)}
    </span>
  );
}

export const Fingerprint = ({ id }: { id: string }) => (
  <code className="team-fp">{fingerprint(id)}</code>
);

export function when(at: number | undefined): string {
  if (typeof at !== "number" || !Number.isFinite(at)) return "–";
  return new Intl.DateTimeFormat(currentLanguage(), {
    dateStyle: "medium",
    timeStyle: "short",
  }).format(at);
}

export const RIGHTS: (Right | "")[] = ["", "read", "edit", "manage"];

export function RightSelect({
  value,
  onChange,
  disabled,
  label,
}: {
  value: Right | null;
  onChange: (r: Right | null) => void;
  disabled?: boolean;
  label: string;
}) {
  const t = useTranslate();
  return (
    <select
      className="team-select"
      aria-label={label}
      value={value ?? ""}
      disabled={disabled}
      onChange={(e) => onChange((e.target.value || null) as Right | null)}
    >
      {RIGHTS.map((r) => (
        <option key={r} value={r}>
          {t(r ? `team.right.${r}` : "team.right.none")}
        </option>
      ))}
    </select>
  );
}

export function passwordOk(password: string, repeat: string) {
  return passwordLength(password) >= MIN_PASSWORD && password === repeat;
}

export function PasswordBlock({
  password,
  repeat,
  onPassword,
  onRepeat,
  note = true,
}: {
  password: string;
  repeat: string;
  onPassword: (v: string) => void;
  onRepeat: (v: string) => void;
  note?: boolean;
}) {
  const t = useTranslate();
  const hint =
    password && passwordLength(password) < MIN_PASSWORD
      ? t("team.err.passwordShort", { n: MIN_PASSWORD })
      : repeat && repeat !== password
        ? t("team.err.passwordMismatch")
        : t("team.passwordHint", { n: MIN_PASSWORD });
  return (
    <div className="team-password">
      {note && <p className="team-note">{t("team.protect.passwordNote")}</p>}
      <label>
        {t("team.password")}
        <input
          type="password"
          value={password}
          autoComplete="new-password"
          onChange={(e) => onPassword(e.target.value)}
        />
      </label>
      <label>
        {t("team.passwordRepeat")}
        <input
          type="password"
          value={repeat}
          autoComplete="new-password"
          onChange={(e) => onRepeat(e.target.value)}
        />
      </label>
      <p className="team-hint" data-password-hint="">
        {hint}
      </p>
    </div>
  );
}
