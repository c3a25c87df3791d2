// The client list of the sidebar: filter, count, clients by group with their
// kind, the add/import/export menu, the context menu of a client, and the
// hand-off of a chosen client (with its connection) to the shell.
import { api, connectionKind, errorText, h, invoke, remoteBackend, showStatus, tildeHome, tr } from "../core/core.js";
import { openDialog } from "../shell/dialogs.js";
import { closeMenu, menuOpened } from "../shell/menu.js";
import { button, confirmRemoval, openClientDialog } from "./client-dialog.js";
import { connectClient } from "./connect.js";

export { connectClient };

const $ = (id) => document.getElementById(id);

/** The kind shown for a client: "Local", "SFTP", "FTP" or "FTPS". */
export function clientKind(client) {
  if (!client.protocol) return tr("Local");
  if (client.protocol === "sftp") return "SFTP";
  return client.ftp_tls === "verifie" || client.ftp_tls === "sans-verif" ? "FTPS" : "FTP";
}

/** The count line over all clients. */
export function countText(clients) {
  if (!clients.length) return "";
  const local = clients.filter((c) => !c.protocol).length;
  const sftp = clients.filter((c) => c.protocol === "sftp").length;
  const ftp = clients.filter((c) => c.protocol === "ftp").length;
  const parts = [tr("{} clients", clients.length)];
  if (local) parts.push(tr("{} locaux", local));
  if (sftp) parts.push(tr("{} SFTP", sftp));
  if (ftp) parts.push(tr("{} FTP", ftp));
  return parts.join(" · ");
}

/** Whether a client passes the filter text. */
export function matches(client, filter) {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  return [client.name, client.host, client.group, client.user, client.local_path].join(" ").toLowerCase().includes(f);
}

/** The second line of a client. */
export function hostLine(client) {
  if (!client.protocol) return tildeHome(client.local_path || "");
  let line = client.user ? `${client.user}@${client.host}` : client.host;
  if (client.path) line += ` · ${client.path}`;
  return line;
}

/** Lists of up to this many rows (clients and group titles) draw every
 *  row; longer ones only those in view, so that 30,000 clients show at once. */
export const WHOLE_LIST_ROWS = 500;
// Rows drawn beyond those in view, above and below.
const OVERSCAN = 30;

/** The heights that the elements `probes` take in `list`, their margins
 *  included (a title and a client: neither has margins that collapse with a
 *  client's); null while the list is not shown. */
function measureRows(list, probes) {
  list.replaceChildren(...probes);
  const heights = probes.map((el) => {
    const style = getComputedStyle(el);
    return el.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
  });
  return heights.every((x) => x > 0) ? heights : null;
}

/** The index of the row under `y` in a list whose rows start at `tops`
 *  (ascending, one more than the rows: the last is the list's end). */
function rowAt(tops, y) {
  let lo = 0;
  let hi = tops.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export class ClientList {
  /** hooks: {picked (client, connection or null)}. */
  constructor(hooks) {
    this.hooks = hooks;
    this.clients = [];
    this.conns = new Map();
    /** Ids of the clients whose connect flow runs: a second click waits. */
    this.connecting = new Set();
    this.filter = $("remote-filter");
    this.listEl = $("remote-list");
    this.countEl = $("remote-count");
    this.menuBtn = $("import-btn");
    this.menu = $("import-menu");

    /** A long list's rows and their places, while only those in view are
     *  drawn (drawWindow); null while every row is. */
    this.windowed = null;
    this.filter?.addEventListener("input", () => this.renderList());
    if (this.listEl) {
      let pending = false;
      const follow = () => {
        if (pending || !this.windowed) return;
        pending = true;
        requestAnimationFrame(() => {
          pending = false;
          this.drawWindow();
        });
      };
      this.listEl.addEventListener("scroll", follow, { passive: true });
      // Shown again, or resized: new heights to measure, or a new view.
      new ResizeObserver(() => {
        if (this.windowed && !this.windowed.tops) this.windowed.drawn = null;
        follow();
      }).observe(this.listEl);
    }
    this.menuBtn?.addEventListener("click", () => {
      if (!this.menu) return;
      if (this.menu.classList.contains("hidden")) {
        menuOpened(this.menu);
        this.menu.classList.remove("hidden");
      } else closeMenu(this.menu);
    });
    document.addEventListener("mousedown", (e) => {
      if (!this.menu || this.menu.classList.contains("hidden")) return;
      if (this.menu.contains(e.target) || this.menuBtn?.contains(e.target)) return;
      closeMenu(this.menu);
    });
    for (const entry of this.menu ? this.menu.querySelectorAll("[data-import]") : []) {
      entry.addEventListener("click", () => {
        closeMenu(this.menu);
        const what = entry.dataset.import;
        if (what === "nouveau") this.edit(null);
        else if (what === "exporter") this.exportList();
        else this.chooseImport();
      });
    }
  }

  async load() {
    try {
      this.clients = await api.clientsList();
    } catch (e) {
      showStatus(tr("Liste des clients illisible : {}", errorText(e)), true);
    }
    this.renderList();
  }

  /** Shows the clients passing the filter under their group titles: every
   *  row of a list of up to WHOLE_LIST_ROWS rows, only the rows in view of a
   *  longer one (drawWindow). */
  renderList() {
    if (this.countEl) this.countEl.textContent = countText(this.clients);
    const list = this.listEl;
    if (!list) return;
    // Read before the rows go: a long list drawn again stays where it was.
    const scrolled = list.scrollTop;
    this.windowed = null;
    list.replaceChildren();
    if (!this.clients.length) {
      const empty = h("div", "clients-empty");
      const imp = button(tr("Importer…"), "big");
      imp.addEventListener("click", () => this.chooseImport());
      const add = button(tr("Nouveau client…"), "big");
      add.addEventListener("click", () => this.edit(null));
      empty.append(h("p", "dim", tr("Aucun client pour l'instant.")), imp, add);
      list.append(empty);
      return;
    }
    const filter = this.filter ? this.filter.value : "";
    const shown = this.clients.filter((c) => matches(c, filter));
    if (!shown.length) {
      list.append(h("p", "soon", tr("Aucun client ne correspond.")));
      return;
    }
    // The rows in order: a group's title (a string), then its clients.
    const rows = [];
    let previous = null;
    for (const client of shown) {
      if (previous === null || client.group !== previous.group) rows.push(client.group || tr("Sans groupe"));
      previous = client;
      rows.push(client);
    }
    if (rows.length <= WHOLE_LIST_ROWS) {
      list.append(...rows.map((row) => this.rowElement(row)));
      return;
    }
    this.windowed = { rows, tops: null, drawn: null };
    this.drawWindow(scrolled);
  }

  rowElement(row) {
    return typeof row === "string" ? h("div", "client-group", row) : this.clientButton(row);
  }

  /** Draws the rows of a long list that are in view, and OVERSCAN rows
   *  around them, between two spacers that keep the list's whole height.
   *  A group title and a client each keep one height, measured on the first
   *  draw the list is shown for. `scrolled`: where the list is to stand
   *  (its rows made anew), else where it stands. */
  drawWindow(scrolled = null) {
    const w = this.windowed;
    const list = this.listEl;
    if (!w || !list) return;
    if (!w.tops) {
      const heights = measureRows(list, [w.rows.find((r) => typeof r === "string"), w.rows.find((r) => typeof r !== "string")].map((r) => this.rowElement(r)));
      if (heights) {
        w.tops = new Float64Array(w.rows.length + 1);
        for (let i = 0; i < w.rows.length; i++) w.tops[i + 1] = w.tops[i] + heights[typeof w.rows[i] === "string" ? 0 : 1];
        w.drawn = null;
      }
    }
    const tops = w.tops;
    // Hidden (no heights yet): the first rows, measured once shown.
    let first = 0;
    let last = Math.min(w.rows.length, 2 * OVERSCAN);
    if (tops) {
      const top = scrolled ?? list.scrollTop;
      const view = list.clientHeight || 800;
      first = Math.max(0, rowAt(tops, top) - OVERSCAN);
      last = Math.min(w.rows.length, rowAt(tops, top + view) + 1 + OVERSCAN);
    }
    if (w.drawn && w.drawn[0] === first && w.drawn[1] === last) return;
    w.drawn = [first, last];
    const above = h("div", "client-spacer");
    const below = h("div", "client-spacer");
    above.style.height = `${tops ? tops[first] : 0}px`;
    below.style.height = `${tops ? tops[w.rows.length] - tops[last] : 0}px`;
    const shown = [];
    for (let i = first; i < last; i++) shown.push(this.rowElement(w.rows[i]));
    list.replaceChildren(above, ...shown, below);
    if (scrolled !== null && tops) list.scrollTop = scrolled;
  }

  clientButton(client) {
    const connected = this.conns.has(client.id);
    const b = h("button", "client");
    b.type = "button";
    b.dataset.id = client.id;
    const dot = h("span", connected ? "dot remote" : "dot off");
    dot.setAttribute("aria-hidden", "true");
    const text = h("span", "client-text");
    text.append(h("span", "client-name", client.name), h("span", "client-host", hostLine(client)));
    let badgeClass = `badge ${client.protocol || "local"}`;
    if (client.ftp_tls === "aucun") badgeClass += " clair";
    b.append(dot, text, h("span", badgeClass, clientKind(client)));
    if (connected) b.title = tr("Connecté : ouvrir son espace de travail");
    else if (client.protocol) b.title = tr("Se connecter");
    else b.title = tr("Ouvrir {}", client.local_path);
    b.addEventListener("click", () => this.connect(client));
    b.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      this.clientMenu(e, client);
    });
    return b;
  }

  /** Opens a client: local clients and connected ones at once, others after
   *  the connect flow. */
  async connect(client, password = null) {
    if (!client.protocol) return this.hooks.picked(client, null);
    const known = this.conns.get(client.id);
    if (known) return this.hooks.picked(client, known);
    if (this.connecting.has(client.id)) return undefined;
    this.connecting.add(client.id);
    let info;
    try {
      info = await connectClient(client, password, { edit: (c) => this.edit(c) });
    } finally {
      this.connecting.delete(client.id);
    }
    if (!info) return undefined;
    const tls = info.tls || "";
    const kind = connectionKind(client.protocol, tls);
    const connection = {
      conn: info.conn,
      root: info.root,
      backend: remoteBackend(client.protocol, info.conn, client.name, kind),
    };
    this.conns.set(client.id, connection);
    if (tls) client.ftp_tls = tls;
    this.renderList();
    return this.hooks.picked(client, connection);
  }

  clientMenu(event, client) {
    const ctx = $("ctx");
    if (!ctx) return;
    ctx.replaceChildren();
    const open = !client.protocol || this.conns.has(client.id);
    const entries = [
      [open ? tr("Ouvrir son espace") : tr("Se connecter"), "", () => this.connect(client)],
      [tr("Modifier…"), "", () => this.edit(client)],
      [tr("Supprimer…"), "danger", () => this.remove(client)],
    ];
    for (const [label, cls, act] of entries) {
      const b = button(label, cls || undefined);
      b.setAttribute("role", "menuitem");
      b.addEventListener("click", () => {
        ctx.classList.add("hidden");
        act();
      });
      ctx.append(b);
    }
    ctx.style.left = `${Math.min(event.clientX, window.innerWidth - 260)}px`;
    ctx.style.top = `${Math.min(event.clientY, window.innerHeight - 140)}px`;
    ctx.classList.remove("hidden");
  }

  async remove(client) {
    if (!(await confirmRemoval(client))) return;
    try {
      this.clients = await api.clientDelete(client.id);
      showStatus(tr("« {} » retiré de la liste", client.name));
    } catch (e) {
      showStatus(tr("Suppression impossible : {}", errorText(e)), true);
    }
    this.renderList();
  }

  async disconnect(client) {
    const known = this.conns.get(client.id);
    if (!known) return;
    try {
      await api.disconnect(client.protocol, known.conn);
    } catch {
      /* the connection is gone either way */
    }
    this.conns.delete(client.id);
    showStatus(tr("Déconnecté de {}", client.name));
    this.renderList();
  }

  /** The client dialog for a client (null: a new one); the list follows its
   *  answer, keeping the objects of the clients it already knew. */
  async edit(client) {
    const groups = [...new Set(this.clients.map((c) => c.group).filter((g) => g))].sort();
    const answer = await openClientDialog(client, groups);
    if (!Array.isArray(answer)) return;
    const byId = new Map(this.clients.map((c) => [c.id, c]));
    this.clients = answer.map((fresh) => {
      const old = byId.get(fresh.id);
      return old ? Object.assign(old, fresh) : fresh;
    });
    this.renderList();
  }

  async chooseImport() {
    let sources = [];
    try {
      sources = (await api.importSources()) || [];
    } catch {
      sources = [];
    }
    openDialog((dialog, close) => {
      dialog.classList.add("import-dialog");
      const note = sources.length
        ? tr("Trouvés sur cette machine. Un client déjà présent est mis à jour, sans perdre son dossier local ni son chiffrement.")
        : tr("Aucun fichier d'un autre logiciel trouvé à son emplacement habituel.");
      dialog.append(h("p", "dialog-title", tr("Importer des clients")), h("p", "dim", note));
      for (const source of sources) {
        const b = button("", "big source");
        b.title = source.path;
        b.append(h("span", "source-label", source.label), h("span", "source-count dim", String(source.count)));
        b.addEventListener("click", () => {
          close();
          this.importFrom(source.path);
        });
        dialog.append(b);
      }
      const actions = h("div", "dialog-actions");
      const fromFile = button(tr("Depuis un fichier…"), "left");
      fromFile.addEventListener("click", async () => {
        close();
        let path = null;
        try {
          path = await invoke("shell:dialog_open", { directory: false, multiple: false });
        } catch (e) {
          showStatus(tr("Import impossible : {}", errorText(e)), true);
          return;
        }
        if (typeof path === "string" && path) await this.importFrom(path);
      });
      const cancel = button(tr("Annuler"));
      cancel.addEventListener("click", close);
      dialog.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
      });
      actions.append(fromFile, cancel);
      dialog.append(actions);
      cancel.focus();
    });
  }

  async importFrom(path) {
    try {
      const result = await api.importFile(path);
      this.clients = result.clients;
      showStatus(tr("{} client(s) importé(s)", result.imported));
    } catch (e) {
      showStatus(tr("Import impossible : {}", errorText(e)), true);
    }
    this.renderList();
  }

  async exportList() {
    let path = null;
    try {
      path = await invoke("shell:dialog_save", {
        defaultPath: "clients-tarnel.json",
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      if (typeof path !== "string" || !path) return;
      const count = await api.clientsExport(path);
      showStatus(tr("{} client(s) exporté(s), sans les mots de passe", count));
    } catch (e) {
      showStatus(tr("Export impossible : {}", errorText(e)), true);
    }
  }
}
