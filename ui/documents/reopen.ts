import { useDocStore } from "./store";

/** The closed tab with the newest `closedAt` comes back; the first of equals wins. */
export function reopenClosedTab(): void {
  const { tabs, openDoc } = useDocStore.getState();
  let newest: (typeof tabs)[number] | undefined;
  for (const tab of tabs) {
    if (tab.open !== false || tab.closedAt === undefined) continue;
    if (!newest || tab.closedAt > (newest.closedAt as number)) newest = tab;
  }
  if (newest) openDoc(newest.id);
}
