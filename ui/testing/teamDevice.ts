// A simulated device for the team store: its own store files and keychain, the shared folder through the
// shell's team commands, a folder that may be out of reach, and a crash after a chosen number of writes.
import { FakeShell } from "./fakeShell";
import { useTeamStore } from "../team/store";
import type { TeamFolder } from "../team/folder";

export class Device extends FakeShell {
  constructor(
    readonly folder: TeamFolder & { root?: string },
    readonly keychain: Map<string, string> | null,
    readonly root: string = folder.root ?? "/team",
  ) {
    super();
  }
  offline = false;
  /** Writes still allowed before the device dies; null while it runs on. */
  writesLeft: number | null = null;
  dead = false;

  private write() {
    if (this.writesLeft === null) return;
    if (this.writesLeft <= 0) this.dead = true;
    else this.writesLeft--;
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const a = args as Record<string, string>;
    // A dead device does nothing more: every call of it fails, nothing of it reaches a disk.
    if (this.dead) throw "device stopped";
    const at = (rel: string) => {
      if (this.offline) throw "Ordner nicht gefunden";
      if (a.root !== this.root)
        throw "Dieser Ordner wurde nicht im Ordnerdialog gewählt";
      return rel;
    };
    switch (cmd) {
      case "team_dir_list":
        return (await this.folder.list(at(a.rel))) as T;
      case "team_file_read":
        return (await this.folder.read(at(a.rel))) as T;
      case "team_file_create":
        this.write();
        if (this.dead) throw "device stopped";
        await this.folder
          .create(at(a.rel), a.text)
          .catch((e: Error) => Promise.reject(e.message));
        return null as T;
      case "keychain_available":
        return (this.keychain !== null) as T;
      case "keychain_set":
        if (!this.keychain) throw "no secret service";
        this.keychain.set(a.id, a.secret);
        return null as T;
      case "keychain_get":
        return (this.keychain?.get(a.id) ?? null) as T;
      case "keychain_delete":
        this.keychain?.delete(a.id);
        return null as T;
    }
    if (cmd.startsWith("plugin:store|save")) {
      this.write();
      if (this.dead) throw "device stopped";
    }
    return super.invoke<T>(cmd, args);
  }
}

const g = globalThis as unknown as { window: { __VELLICOR_IPC__?: unknown } };
g.window ??= {} as never;

/** Starts the page afresh on a device, as a new program start does. */
export async function boot(d: Device) {
  g.window.__VELLICOR_IPC__ = d;
  useTeamStore.setState({
    cfg: null,
    me: null,
    rp: null,
    status: "none",
    busy: false,
    keychain: null,
    error: "",
    rolledBack: [],
  });
  await useTeamStore.getState().init();
}
