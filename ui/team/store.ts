// This device's team membership: its configuration, unlocked keys, the replayed team and every action.
import { create } from "zustand";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import {
  readStoreFile,
  saveStoreFile,
} from "../documents/persistence";
import { backend } from "../platform/backend";
import { showToast } from "../platform/pageDialogs";
import { translate } from "../platform/texts";
import {
  MIN_PASSWORD,
  fingerprint,
  newIdentity,
  openWithPassword,
  passwordLength,
  privateMaterial,
  publicOf,
  restoreIdentity,
  sealWithPassword,
} from "./crypto";
import type { FullIdentity } from "./crypto";
import { nativeFolder } from "./folder";
import type { TeamFolder } from "./folder";
import {
  PromptRefused,
  putBlock,
  putPrompt,
  teamBlocks,
  teamPrompts,
} from "./items";
import type { TeamBlock, TeamPrompt } from "./items";
import type { AreaKey } from "./keys";
import { canRead, isAdmin, leaseExpired, replayTeamLog } from "./log";
import { putBack, writeChange } from "./write";
import { Refused } from "./policy";
import { reasonKey } from "./audit";
import type { Rejection, Replay, Right, Subject } from "./log";
import * as ops from "./ops";
import { acceptedAfter, readConfig } from "./config";
import { TEAM_OWN_FILE, keptTexts } from "./kept";
import type { Protect, TeamConfig } from "./config";
export { readConfig, readHeld } from "./config";
export type { Kept, Protect, TeamConfig } from "./config";
import {
  readJoinRequests,
  readTeamRecord,
  writeJoinRequest,
  writeTeamRecord,
} from "./records";
import type { JoinRequest } from "./records";

export const TEAM_FILE = "team.json";
export { TEAM_OWN_FILE } from "./kept";

export type TeamStatus =
  "none" | "waiting" | "protect" | "locked" | "member" | "removed" | "error";

interface TeamData {
  loaded: boolean;
  cfg: TeamConfig | null;
  me: FullIdentity | null;
  keychain: boolean | null;
  status: TeamStatus;
  rp: Replay | null;
  pending: JoinRequest[];
  ring: AreaKey[];
  blocks: Record<string, TeamBlock[]>;
  prompts: Record<string, TeamPrompt[]>;
  error: string;
  /** Logs that went back behind what this device accepted, found by the last refresh. */
  rolledBack: Rejection[];
  busy: boolean;
}

type Op = (
  folder: TeamFolder,
  me: FullIdentity,
  cfg: TeamConfig,
) => Promise<unknown>;

export interface TeamStore extends TeamData {
  init: () => Promise<void>;
  probe: () => Promise<boolean>;
  create: (
    root: string,
    teamName: string,
    myName: string,
    password?: string,
  ) => Promise<boolean>;
  join: (root: string, myName: string, password?: string) => Promise<boolean>;
  unlock: (password: string) => Promise<boolean>;
  lock: () => void;
  changePassword: (old: string, next: string) => Promise<boolean>;
  protectLegacy: (password: string) => Promise<boolean>;
  refresh: () => Promise<void>;
  leave: () => Promise<void>;
  guard: (op: Op) => Promise<unknown>;
  approve: (request: JoinRequest, admin?: boolean) => Promise<unknown>;
  createArea: (name: string) => Promise<unknown>;
  updateArea: (
    areaId: string,
    changes: { name?: string; noExport?: boolean },
  ) => Promise<unknown>;
  grant: (
    areaId: string,
    subject: Subject,
    right: Right | null,
  ) => Promise<unknown>;
  saveGroup: (group: {
    id?: string;
    name: string;
    memberIds: string[];
  }) => Promise<unknown>;
  removeGroup: (id: string) => Promise<unknown>;
  removeMember: (id: string) => Promise<unknown>;
  setAdmin: (id: string, admin: boolean) => Promise<unknown>;
  setLease: (hours: number) => Promise<unknown>;
  setAdopted: (itemId: string, tabId: string) => Promise<void>;
  putBlock: (areaId: string, item: LibraryItem) => Promise<unknown>;
  removeBlock: (areaId: string, itemId: string) => Promise<unknown>;
  putPrompt: (areaId: string, tabId: string) => Promise<unknown>;
  removePrompt: (areaId: string, itemId: string) => Promise<unknown>;
}

const cleared = { rp: null, pending: [], ring: [], blocks: {}, prompts: {} };
const initial: TeamData = {
  loaded: false,
  cfg: null,
  me: null,
  keychain: null,
  status: "none",
  ...cleared,
  error: "",
  rolledBack: [],
  busy: false,
};

const message = (e: unknown) =>
  e instanceof Error ? e.message : typeof e === "string" ? e : "";

/** An author as the view names them: the member's name, this device's own name, else the fingerprint. */
export const authorName = (
  rp: Replay | null,
  id: string,
  cfg?: TeamConfig | null,
) =>
  rp?.team.members.find((m) => m.id === id)?.name ??
  (cfg && cfg.identity.id === id && cfg.myName ? cfg.myName : fingerprint(id));

// Only the public identity is ever written; a legacy configuration is never written back unprotected.
async function saveConfig(cfg: TeamConfig) {
  if (cfg.protect.kind === "none") return;
  await saveStoreFile(TEAM_FILE, { ...cfg, identity: publicOf(cfg.identity) });
}

export const useTeamStore = create<TeamStore>((set, get) => {
  const kept = keptTexts();
  const heldFor = (member: string) => kept.heldFor(member);
  const keep = (member: string, texts: Iterable<string>, record?: string) =>
    kept.keep(member, texts, record);
  const folder = () => {
    const cfg = get().cfg!;
    return nativeFolder(cfg.root, cfg.accepted, {
      ...kept.forFolder(cfg.identity.id),
      creator: cfg.creator,
    });
  };

  /** An unreachable folder: the view keeps the state it had within the lease, or shows nothing of the team. */
  async function unreachable(e: unknown, me: FullIdentity) {
    set({ error: message(e) || translate("team.err.generic") });
    const s = get();
    const expired =
      !!s.rp &&
      leaseExpired(s.cfg?.lastSync ?? 0, Date.now(), s.rp.team.leaseHours);
    if (expired) set({ ...cleared, status: "error" });
    else if (s.rp && isAdmin(s.rp.team, me.id)) {
      // Join requests do not depend on the logs: an admin still sees new ones.
      const pending = await readJoinRequests(
        folder(),
        s.rp.team,
        s.rp.genesis.teamId,
      ).catch(() => s.pending);
      set({ pending });
    }
  }

  async function protectIdentity(
    me: FullIdentity,
    password: string | undefined,
    silent: boolean,
  ): Promise<Protect | null> {
    if (await get().probe()) {
      try {
        await backend.keychainSet(me.id, JSON.stringify(privateMaterial(me)));
        return { kind: "keychain" };
      } catch {
        set({ keychain: false });
      }
    }
    if (password !== undefined && password !== "") {
      if (passwordLength(password) < MIN_PASSWORD) {
        showToast(
          translate("team.err.passwordShort", { n: MIN_PASSWORD }),
          "error",
        );
        return null;
      }
      return sealWithPassword(publicOf(me), privateMaterial(me), password);
    }
    if (!silent) showToast(translate("team.err.needPassword"), "error");
    return null;
  }

  async function loadFromKeychain(
    cfg: TeamConfig,
  ): Promise<FullIdentity | null> {
    try {
      const text = await backend.keychainGet(cfg.identity.id);
      if (!text) throw new Error("missing");
      return await restoreIdentity(cfg.identity, JSON.parse(text));
    } catch {
      set({ me: null, status: "error", error: translate("team.err.keychain") });
      return null;
    }
  }

  /** Sets up a fresh membership; a keychain entry stored on the way is removed again on failure. */
  async function start(
    root: string,
    password: string | undefined,
    body: (me: FullIdentity) => Promise<{ creator: string; myName: string }>,
  ) {
    const me = await newIdentity();
    let protect: Protect | null = null;
    try {
      protect = await protectIdentity(me, password, false);
      if (!protect) return false;
      const { creator, myName } = await body(me);
      const cfg: TeamConfig = {
        root,
        identity: publicOf(me),
        protect,
        myName,
        creator,
      };
      await saveConfig(cfg);
      set({ cfg, me, status: "waiting", error: "", ...cleared });
      await get().refresh();
      return true;
    } catch (e) {
      if (protect?.kind === "keychain")
        await backend.keychainDelete(me.id).catch(() => {});
      showToast(message(e) || translate("team.err.generic"), "error");
      return false;
    }
  }

  return {
    ...initial,

    init: async () => {
      // A start reads the kept texts afresh: what another program did to the file meanwhile counts.
      kept.forgetAll();
      const { value: found } = await readStoreFile(TEAM_FILE, (raw) => {
        const cfg = readConfig(raw);
        // Left, the file holds null; anything else read as no team is kept aside.
        return {
          value: cfg,
          faulty: (cfg === null && raw !== undefined && raw !== null) || !!cfg?.mended,
        };
      });
      set({
        ...initial,
        cfg: found?.cfg ?? null,
        loaded: true,
        status: found ? "waiting" : "none",
      });
      if (!found) return;
      const { cfg, legacy } = found;
      if (legacy) {
        set({ me: legacy });
        const protect = await protectIdentity(legacy, undefined, true);
        if (!protect) {
          set({ status: "protect" });
          return;
        }
        const next = { ...cfg, protect };
        await saveConfig(next);
        set({ cfg: next });
      } else if (cfg.protect.kind === "keychain") {
        const me = await loadFromKeychain(cfg);
        if (!me) return;
        set({ me });
      } else {
        set({ status: "locked" });
        return;
      }
      await get().refresh();
    },

    probe: async () => {
      const known = get().keychain;
      if (known !== null) return known;
      const available = await backend.keychainAvailable();
      set({ keychain: available });
      return available;
    },

    create: async (root, teamName, myName, password) => {
      if (!root || !teamName.trim() || !myName.trim()) return false;
      const at = nativeFolder(root);
      if ((await at.read("team.json").catch(() => null)) !== null) {
        showToast(translate("team.err.exists"), "error");
        return false;
      }
      return start(root, password, async (me) => {
        await writeTeamRecord(
          at,
          me,
          teamName.trim(),
          crypto.randomUUID(),
          myName.trim(),
        );
        return { creator: me.id, myName: myName.trim() };
      });
    },

    join: async (root, myName, password) => {
      if (!root || !myName.trim()) return false;
      const at = nativeFolder(root);
      const record = await readTeamRecord(at).catch(() => null);
      if (!record) {
        showToast(translate("team.err.noTeam"), "error");
        return false;
      }
      return start(root, password, async (me) => {
        await writeJoinRequest(at, me, myName, record.teamId);
        return { creator: record.creator.id, myName: myName.trim() };
      });
    },

    unlock: async (password) => {
      const cfg = get().cfg;
      if (!cfg || cfg.protect.kind !== "password") return false;
      const me = await openWithPassword(cfg.identity, cfg.protect, password);
      if (!me) {
        showToast(translate("team.err.passwordWrong"), "error");
        return false;
      }
      set({ me, status: "waiting", error: "" });
      await get().refresh();
      return true;
    },

    lock: () => {
      if (get().cfg?.protect.kind !== "password") return;
      set({
        me: null,
        ...cleared,
        error: "",
        rolledBack: [],
        status: "locked",
      });
    },

    changePassword: async (old, next) => {
      const cfg = get().cfg;
      if (!cfg || cfg.protect.kind !== "password") return false;
      const me = await openWithPassword(cfg.identity, cfg.protect, old);
      if (!me) {
        showToast(translate("team.err.passwordWrong"), "error");
        return false;
      }
      if (passwordLength(next) < MIN_PASSWORD) {
        showToast(
          translate("team.err.passwordShort", { n: MIN_PASSWORD }),
          "error",
        );
        return false;
      }
      const updated = {
        ...cfg,
        protect: await sealWithPassword(
          cfg.identity,
          privateMaterial(me),
          next,
        ),
      };
      await saveConfig(updated);
      set({ cfg: updated });
      showToast(translate("team.passwordChanged"), "ok");
      return true;
    },

    protectLegacy: async (password) => {
      const { cfg, me } = get();
      if (!cfg || cfg.protect.kind !== "none" || !me) return false;
      const protect = await protectIdentity(me, password, false);
      if (!protect) return false;
      const next = { ...cfg, protect };
      await saveConfig(next);
      set({ cfg: next, status: "waiting" });
      await get().refresh();
      return true;
    },

    refresh: async () => {
      const cfg = get().cfg;
      if (!cfg || cfg.protect.kind === "none") return;
      if (cfg.protect.kind === "keychain" && !get().me) {
        const me = await loadFromKeychain(cfg);
        if (!me) return;
        set({ me });
      }
      const me = get().me;
      if (!me) return;
      const start = performance.now();
      await heldFor(me.id);
      try {
        let at = folder();
        let rp = await replayTeamLog(at, cfg.creator, me.id);
        // What the folder lost is put back from the texts kept here, and the folder read again.
        if (rp && (await putBack(at, cfg.creator, rp))) {
          at = folder();
          rp = await replayTeamLog(at, cfg.creator, me.id);
        }
        if (get().cfg?.root !== cfg.root) return;
        if (!rp) {
          set({ status: "error", error: translate("team.err.untrusted") });
          return;
        }
        await keep(me.id, rp.texts.slice(1), rp.texts[0]);
        const rolledBack = rp.rolledBack;
        const mine = rp.team.members.find((m) => m.id === me.id);
        if (!mine) {
          set({ ...cleared, rp, status: "waiting", error: "", rolledBack });
          return;
        }
        const now = get().cfg ?? cfg;
        if (mine.removed) {
          // Held to like any other state: a removal the folder loses later does not readmit this device.
          const next = { ...now, accepted: acceptedAfter(now.accepted, rp, []) };
          await saveConfig(next);
          set({ ...cleared, cfg: next, status: "removed", rolledBack });
          return;
        }
        const ring = (await ops.myKeyRing(rp, me)).filter((k) =>
          canRead(rp.team, me.id, k.areaId),
        );
        const [blocks, prompts] = [
          await teamBlocks(rp, ring, me.id),
          await teamPrompts(rp, ring, me.id),
        ];
        const pending = isAdmin(rp.team, me.id)
          ? await readJoinRequests(at, rp.team, rp.genesis.teamId)
          : [];
        const next = {
          ...now,
          lastSync: Date.now(),
          accepted: acceptedAfter(now.accepted, rp, ring),
        };
        await saveConfig(next);
        set({
          cfg: next,
          rp,
          ring,
          blocks,
          prompts,
          pending,
          status: "member",
          error: "",
          rolledBack,
        });
        performance.measure("team:refresh", { start, end: performance.now() });
      } catch (e) {
        await unreachable(e, me);
      }
    },

    leave: async () => {
      const cfg = get().cfg;
      if (cfg?.protect.kind === "keychain")
        await backend.keychainDelete(cfg.identity.id).catch(() => {});
      await saveStoreFile(TEAM_FILE, null).catch(() => {});
      await saveStoreFile(TEAM_OWN_FILE, null).catch(() => {});
      kept.forgetAll();
      set({ ...initial, loaded: true });
    },

    guard: async (op) => {
      const { busy, cfg, me } = get();
      if (busy || !cfg) return undefined;
      set({ busy: true });
      let result: unknown;
      try {
        if (!me) throw new Error(translate("team.err.locked"));
        result = await op(folder(), me, cfg);
      } catch (e) {
        const text = e instanceof Refused ? translate(reasonKey(e.reason)) : message(e);
        showToast(text || translate("team.err.generic"), "error");
      }
      set({ busy: false });
      await get().refresh();
      return result;
    },

    approve: (request, admin = false) =>
      get().guard((f, me, c) => ops.admit(f, me, c.creator, request, admin)),
    createArea: (name) =>
      get().guard((f, me, c) => ops.createArea(f, me, c.creator, name)),
    updateArea: (areaId, changes) =>
      get().guard((f, me) =>
        writeChange(f, me, "area-update", { areaId, ...changes }),
      ),
    grant: (areaId, subject, right) =>
      get().guard((f, me, c) =>
        ops.grant(f, me, c.creator, areaId, subject, right),
      ),
    saveGroup: (group) =>
      get().guard((f, me, c) =>
        ops.saveGroup(f, me, c.creator, {
          id: group.id ?? crypto.randomUUID(),
          name: group.name.trim(),
          memberIds: group.memberIds,
        }),
      ),
    removeGroup: (id) =>
      get().guard((f, me) => writeChange(f, me, "group-remove", { id })),
    removeMember: (id) =>
      get().guard((f, me, c) => ops.removeMember(f, me, c.creator, id)),
    setAdmin: (id, admin) =>
      get().guard((f, me, c) => ops.setAdmin(f, me, c.creator, id, admin)),
    setLease: (hours) =>
      get().guard((f, me) =>
        writeChange(f, me, "lease-set", { hours: Math.round(hours) }),
      ),

    putBlock: (areaId, item) =>
      get().guard(async (f, me) => {
        const answer = await putBlock(
          { folder: f, me, ring: get().ring },
          get().blocks[areaId] ?? [],
          areaId,
          item,
        );
        showToast(
          translate(`team.blocks.${answer}`, { title: item.title }),
          "ok",
        );
        return answer;
      }),
    removeBlock: (areaId, itemId) =>
      get().guard((f, me) =>
        ops.writeItem(f, me, get().ring, areaId, itemId, null),
      ),
    removePrompt: (areaId, itemId) =>
      get().guard((f, me) =>
        ops.writeItem(f, me, get().ring, areaId, itemId, null),
      ),
    putPrompt: (areaId, tabId) =>
      get().guard(async (f, me, cfg) => {
        const docs = useDocStore.getState();
        const tab = docs.tabs.find((t) => t.id === tabId);
        if (!tab) return undefined;
        const shownTitle =
          tab.autoTitle || !tab.title.trim()
            ? translate("common.untitled")
            : tab.title;
        try {
          const { answer, itemId } = await putPrompt(
            { folder: f, me, ring: get().ring },
            get().prompts[areaId] ?? [],
            areaId,
            { ...tab, shownTitle },
            docs.images[tabId] ?? {},
            cfg.adopted ?? {},
          );
          await get().setAdopted(itemId, tabId);
          showToast(
            translate(`team.blocks.${answer}`, { title: shownTitle }),
            "ok",
          );
          return answer;
        } catch (e) {
          if (e instanceof PromptRefused) throw new Error(translate(e.key), { cause: e });
          throw e;
        }
      }),

    setAdopted: async (itemId, tabId) => {
      const cfg = get().cfg;
      if (!cfg) return;
      const next = {
        ...cfg,
        adopted: { ...(cfg.adopted ?? {}), [itemId]: tabId },
      };
      set({ cfg: next });
      await saveConfig(next);
    },
  };
});

let started = false;
/** Once per page, after the documents have loaded; not awaited by the caller. */
export function startTeam() {
  if (started) return;
  started = true;
  useTeamStore
    .getState()
    .init()
    .catch((e) => console.error("team start failed:", message(e)));
}
