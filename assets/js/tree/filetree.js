// The file tree of one back end below a root folder: listing cache, rows,
// selection, keyboard, context and parent menus, inline creation and renaming,
// deletion and revealing. Dragging items is in tree-dnd.js.

import {
  tr, showStatus, parentPath, baseName, joinPath, localBackend, copyPaths, errorText, h,
} from "../core/core.js";
import { confirmDialog } from "../shell/dialogs.js";
import { closeMenu, menuOpened, showMenuAt } from "../shell/menu.js";
import { fileBadge, openExternally, openWithMenu, showFileInfo, extractArchive } from "./file-actions.js";
import { dragInside, moveHere, transferHooks } from "./tree-dnd.js";

const isMac = () => /Mac/.test(navigator.platform || "");
const modKey = (e) => (isMac() ? e.metaKey : e.ctrlKey);
const ARCHIVE = /\.(zip|tar|gz|tgz|bz2|tbz2|tbz|xz|txz)$/i;

export const FOLDER_ICON = '<svg viewBox="0 0 16 16" width="14" height="14" fill="currentColor"><path d="M1.5 3.5A1 1 0 0 1 2.5 2.5h3.6l1.5 1.5h5.9a1 1 0 0 1 1 1v7.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z"/></svg>';

/** A local path with the home folder (/Users/<name> or /home/<name>) as "~". */
export function shortenHome(path) {
  const m = /^\/(?:Users|home)\/[^/]+(?=\/|$)/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

/** The ancestors of a path, nearest first: /a/b/c gives /a/b, /a and "/". */
export function ancestors(path) {
  const out = [];
  let p = path;
  while (p.includes("/") && p !== "/") {
    p = parentPath(p);
    out.push(p);
  }
  return out;
}

/** Whether `path` is `dir` or lies below it. */
export const within = (path, dir) => path === dir || path.startsWith(dir.endsWith("/") ? dir : dir + "/");

export class FileTree {
  /** Every tree by its element. */
  static all = new Map();

  constructor(el, ctx, rootEl, events, backend = localBackend) {
    this.el = el;
    this.ctx = ctx;
    this.rootEl = rootEl;
    this.events = events || {};
    this.backend = backend;
    // Whether the root label of a remote tree names its client (false where
    // the panel's title already does).
    this.clientInLabel = true;
    this.root = "";
    this.children = new Map();
    this.failed = new Map();
    this.expanded = new Set();
    this.loading = new Set();
    this.selected = null;
    this.anchor = null;
    this.marked = new Set();
    this.pending = null;
    this.visible = [];
    this.dirty = new Set();
    this.renameTimer = null;
    this.wasCurrent = false;
    this.dragged = false;
    this.gen = 0;
    this.listed = 0;
    this.newestListing = new Map();  // folder -> number of its newest listing request
    FileTree.all.set(el, this);

    el.addEventListener("keydown", (e) => this.onKey(e));
    el.addEventListener("mousedown", (e) => this.onPress(e));
    el.addEventListener("click", (e) => this.onClick(e));
    el.addEventListener("dblclick", (e) => this.onDouble(e));
    el.addEventListener("contextmenu", (e) => this.onContext(e));
    this.outside = (e) => {
      if (this.ctx && !this.ctx.contains(e.target) && !(this.sub && this.sub.contains(e.target))) this.hideMenu();
    };
    document.addEventListener("mousedown", this.outside, true);
    this.rootPress = (e) => { if (this.shown()) { e.preventDefault(); this.parentMenu(); } };
    if (rootEl) rootEl.addEventListener("mousedown", this.rootPress);
  }

  dispose() {
    FileTree.all.delete(this.el);
    document.removeEventListener("mousedown", this.outside, true);
    if (this.rootEl) this.rootEl.removeEventListener("mousedown", this.rootPress);
  }

  get rootName() { return baseName(this.root); }

  shown() {
    return this.el.isConnected && !this.el.classList.contains("hidden") && !!this.root && this.el.offsetParent !== null;
  }

  // --------------------------------------------------------------- root

  async setRoot(path, backend) {
    if (backend) this.backend = backend;
    this.gen++;
    this.root = path;
    this.children.clear();
    this.failed.clear();
    this.loading.clear();
    this.newestListing.clear();
    this.expanded = new Set([path]);
    this.select(null);
    this.showRootLabel();
    await this.load(path);
    this.render();
  }

  async enter(path) {
    this.root = path;
    this.expanded.add(path);
    this.select(null);
    this.showRootLabel();
    if (!this.children.has(path)) {
      this.render();
      await this.load(path);
    }
    this.render();
    this.el.focus();
  }

  showRootLabel() {
    if (!this.rootEl || this.el.classList.contains("hidden")) return;
    const text = !this.backend.remote ? shortenHome(this.root)
      : this.clientInLabel ? `${this.backend.label} · ${this.root}` : this.root;
    // The label clips its start, not its end, so that a long path still shows
    // the folder's own name (see .root-name in the style sheet).
    const inner = h("span", "root-path", text);
    inner.dir = "ltr";
    this.rootEl.replaceChildren(inner);
    this.rootEl.title = tr("Revenir à un dossier parent");
  }

  // ------------------------------------------------------------ listing

  async load(dir) {
    const gen = this.gen;
    // Two listings of one folder may be answered in either order (the core
    // runs them side by side): only the answer of the newest request counts.
    const ticket = ++this.listed;
    this.newestListing.set(dir, ticket);
    const newest = () => gen === this.gen && this.newestListing.get(dir) === ticket;
    this.loading.add(dir);
    const timer = setTimeout(() => {
      if (this.loading.has(dir)) { this.el.classList.add("busy"); this.render(); }
    }, 150);
    try {
      const list = await this.backend.list(dir);
      if (!newest()) return;
      this.children.set(dir, list);
      this.failed.delete(dir);
    } catch (e) {
      if (!newest()) return;
      const msg = errorText(e);
      showStatus(tr("Lecture impossible : {}", msg), true);
      this.children.set(dir, []);
      this.failed.set(dir, msg);
    } finally {
      clearTimeout(timer);
      if (this.newestListing.get(dir) === ticket) this.loading.delete(dir);
      if (!this.loading.size) this.el.classList.remove("busy");
    }
  }

  async refresh(dir) {
    await this.load(dir);
    this.render();
  }

  async refreshAll() {
    for (const dir of Array.from(this.children.keys())) await this.load(dir);
    this.render();
  }

  dirChanged(dir) {
    if (this.children.has(dir)) return this.refresh(dir);
  }

  externalChange(path) {
    const dir = parentPath(path);
    if (this.children.has(dir)) return this.refresh(dir);
  }

  loadedDirs() { return Array.from(this.children.keys()); }

  forgetMoved(from, to) {
    this.expanded = new Set(Array.from(this.expanded, (p) => (within(p, from) ? to + p.slice(from.length) : p)));
    for (const k of Array.from(this.children.keys())) if (within(k, from)) this.children.delete(k);
    for (const k of Array.from(this.failed.keys())) if (within(k, from)) this.failed.delete(k);
  }

  // ------------------------------------------------------------- render

  render() {
    const el = this.el;
    // A name being typed survives the redraw (a folder listed again while the
    // user types), with its caret.
    const typing = el.querySelector("input.edit");
    if (typing && this.pending) {
      this.pending.typed = { value: typing.value, start: typing.selectionStart, end: typing.selectionEnd };
    }
    // Removing a focused edit field may blur it: that is no commit.
    this.rendering = true;
    el.replaceChildren();
    this.rendering = false;
    this.visible = [];
    if (!this.root) return;
    this.drawDir(this.root, 0);
    if (this.failed.has(this.root)) {
      const box = h("div", "tree-unreadable");
      box.append(h("p", null, tr("Lecture impossible : {}", this.failed.get(this.root))));
      el.append(box);
    }
    const input = el.querySelector("input.edit");
    if (input) {
      input.focus();
      const typed = this.pending?.typed;
      if (typed) {
        input.setSelectionRange(typed.start ?? typed.value.length, typed.end ?? typed.value.length);
      } else {
        const v = input.value;
        const dot = v.lastIndexOf(".");
        input.setSelectionRange(0, dot > 0 ? dot : v.length);
      }
    }
  }

  drawDir(dir, depth) {
    const p = this.pending;
    if (p && p.kind !== "rename" && p.dir === dir) this.el.append(this.editRow({ name: "", path: "", is_dir: p.kind === "dir" }, depth));
    const list = this.children.get(dir);
    if (this.loading.has(dir) && !list) {
      const row = h("div", "row tree-loading");
      row.style.paddingLeft = 8 + 16 * depth + "px";
      row.append(h("span", "spin"), h("span", "name", tr("Chargement…")));
      this.el.append(row);
    }
    for (const e of list || []) {
      this.visible.push(e);
      this.el.append(p && p.kind === "rename" && p.path === e.path ? this.editRow(e, depth) : this.row(e, depth));
      if (e.is_dir && this.expanded.has(e.path)) this.drawDir(e.path, depth + 1);
    }
  }

  icon(e) {
    const ico = h("span", e.is_dir ? "ico dir" : "ico");
    ico.innerHTML = e.is_dir ? FOLDER_ICON : fileBadge(e.name);
    return ico;
  }

  row(e, depth) {
    const row = h("div", "row");
    row.dataset.path = e.path;
    row.setAttribute("role", "treeitem");
    row.style.paddingLeft = 8 + 16 * depth + "px";
    row.entry = e;
    const chev = h("span", "chev");
    if (e.is_dir) {
      if (this.loading.has(e.path)) chev.append(h("span", "spin"));
      else chev.textContent = this.expanded.has(e.path) ? "▾" : "▸";
      row.setAttribute("aria-expanded", String(this.expanded.has(e.path)));
    }
    row.append(chev, this.icon(e), h("span", "name", e.name));
    this.paintRow(row);
    return row;
  }

  paintRow(row) {
    const p = row.dataset.path;
    row.classList.toggle("selected", this.marked.has(p));
    row.classList.toggle("current", p === this.selected);
    row.classList.toggle("dirty", this.dirty.has(p));
    let inside = false;
    for (const d of this.dirty) if (d.startsWith(p + "/")) { inside = true; break; }
    row.classList.toggle("dirty-in", inside);
  }

  paint() {
    for (const row of this.el.querySelectorAll(".row[data-path]")) this.paintRow(row);
  }

  editRow(e, depth) {
    const row = h("div", "row editing");
    row.style.paddingLeft = 8 + 16 * depth + "px";
    const input = h("input", "edit");
    const typed = this.pending?.typed;
    input.value = typed ? typed.value : e.name;
    input.spellcheck = false;
    input.setAttribute("aria-label", tr(e.is_dir ? "Nom du dossier" : "Nom du fichier"));
    const ico = this.icon(e);
    if (typed && !e.is_dir) ico.innerHTML = fileBadge(input.value);
    if (!e.is_dir) input.addEventListener("input", () => { ico.innerHTML = fileBadge(input.value); });
    row.append(h("span", "chev"), ico, input);
    let done = false;
    const end = (commit) => {
      if (done) return;
      done = true;
      const pending = this.pending;
      this.pending = null;
      const name = input.value.trim();
      this.el.focus();
      if (commit && name && name !== e.name && pending) this.commitEdit(pending, name);
      else this.render();
    };
    input.addEventListener("keydown", (ev) => {
      ev.stopPropagation();
      if (ev.key === "Enter") { ev.preventDefault(); end(true); }
      else if (ev.key === "Escape") { ev.preventDefault(); end(false); }
    });
    input.addEventListener("blur", () => { if (!this.rendering && input.isConnected) end(true); });
    input.addEventListener("mousedown", (ev) => ev.stopPropagation());
    input.addEventListener("click", (ev) => ev.stopPropagation());
    input.addEventListener("dblclick", (ev) => ev.stopPropagation());
    return row;
  }

  async commitEdit(p, name) {
    if (p.kind === "rename") {
      const from = p.path;
      const to = joinPath(parentPath(from), name);
      try {
        await this.backend.rename(from, to);
      } catch (e) {
        showStatus(tr("Renommage impossible : {}", errorText(e)), true);
        this.render();
        return;
      }
      this.forgetMoved(from, to);
      this.select(to);
      this.events.renamed?.(this.backend, from, to);
      await this.refresh(parentPath(to));
      return;
    }
    const path = joinPath(p.dir, name);
    try {
      if (p.kind === "dir") await this.backend.createDir(path);
      else await this.backend.createFile(path);
    } catch (e) {
      showStatus(tr("Création impossible : {}", errorText(e)), true);
      this.render();
      return;
    }
    this.select(path);
    await this.refresh(p.dir);
    if (p.kind === "file") this.events.open?.(this.backend, path);
  }

  // ---------------------------------------------------------- selection

  select(path) {
    this.selected = path;
    this.anchor = path;
    this.marked = new Set(path == null ? [] : [path]);
    this.paint();
  }

  toggle(path) {
    if (this.marked.has(path)) {
      this.marked.delete(path);
      if (this.selected === path) {
        const rest = Array.from(this.marked);
        this.selected = rest.length ? rest[rest.length - 1] : null;
      }
    } else {
      this.marked.add(path);
      this.selected = path;
    }
    this.anchor = path;
    this.paint();
  }

  rangeTo(path, additive) {
    const idx = (p) => this.visible.findIndex((e) => e.path === p);
    const b = idx(path);
    const a = this.anchor == null ? b : idx(this.anchor);
    const paths = a < 0 ? [path] : this.visible.slice(Math.min(a, b), Math.max(a, b) + 1).map((e) => e.path);
    if (!additive) this.marked = new Set();
    for (const p of paths) this.marked.add(p);
    this.selected = path;
    if (this.anchor == null) this.anchor = path;
    this.paint();
  }

  selectedEntry() { return this.visible.find((e) => e.path === this.selected) || null; }

  selectedEntries() {
    const marked = this.visible.filter((e) => this.marked.has(e.path));
    return marked.filter((e) => !marked.some((o) => o !== e && o.is_dir && e.path.startsWith(o.path + "/")));
  }

  selectedItems() { return this.selectedEntries().map((e) => ({ path: e.path, is_dir: e.is_dir })); }

  setDirty(paths) {
    this.dirty = new Set(paths);
    this.paint();
  }

  scrollCurrent() {
    const row = this.rowOf(this.selected);
    if (row) row.scrollIntoView({ block: "nearest" });
  }

  rowOf(path) {
    if (path == null) return null;
    for (const r of this.el.querySelectorAll(".row[data-path]")) if (r.dataset.path === path) return r;
    return null;
  }

  async activate(e) {
    this.select(e.path);
    if (!e.is_dir) { this.events.open?.(this.backend, e.path); return; }
    if (this.expanded.has(e.path)) this.expanded.delete(e.path);
    else {
      this.expanded.add(e.path);
      if (!this.children.has(e.path)) {
        this.render();
        await this.load(e.path);
      }
    }
    this.render();
  }

  async reveal(path) {
    const prefix = this.root.replace(/\/$/, "") + "/";
    if (!path.startsWith(prefix)) return;
    const dirs = [];
    for (let d = parentPath(path); d.length >= prefix.length; d = parentPath(d)) dirs.unshift(d);
    for (const d of dirs) {
      this.expanded.add(d);
      if (!this.children.has(d)) await this.load(d);
    }
    this.render();
    this.select(path);
    this.scrollCurrent();
  }

  // -------------------------------------------------------------- mouse

  onPress(e) {
    const row = e.target.closest(".row[data-path]");
    if (!row || e.button !== 0) return;
    clearTimeout(this.renameTimer);
    const p = row.dataset.path;
    this.wasCurrent = this.selected === p && this.marked.size === 1 && this.marked.has(p) && !this.pending;
    const x0 = e.clientX;
    const y0 = e.clientY;
    const move = (ev) => {
      if (Math.abs(ev.clientX - x0) + Math.abs(ev.clientY - y0) < 6) return;
      stop();
      clearTimeout(this.renameTimer);
      this.dragged = true;
      const items = this.marked.has(p) ? this.selectedItems() : [{ path: p, is_dir: row.entry.is_dir }];
      dragInside(this, items, ev);
    };
    const stop = () => {
      window.removeEventListener("mousemove", move, true);
      window.removeEventListener("mouseup", stop, true);
    };
    window.addEventListener("mousemove", move, true);
    window.addEventListener("mouseup", stop, true);
  }

  onClick(e) {
    const row = e.target.closest(".row[data-path]");
    if (this.dragged) { this.dragged = false; return; }
    if (!row || e.detail >= 2) return;
    const entry = row.entry;
    if (e.shiftKey) this.rangeTo(entry.path, modKey(e));
    else if (modKey(e)) this.toggle(entry.path);
    else if (entry.is_dir) this.activate(entry);
    else if (this.wasCurrent) {
      clearTimeout(this.renameTimer);
      this.renameTimer = setTimeout(() => {
        const r = this.rowOf(entry.path);
        if (r && this.selected === entry.path && this.marked.size === 1) this.startRename(entry);
      }, 600);
    } else this.select(entry.path);
  }

  onDouble(e) {
    clearTimeout(this.renameTimer);
    const row = e.target.closest(".row[data-path]");
    if (!row || e.target.closest(".chev")) return;
    if (row.entry.is_dir) this.enter(row.entry.path);
    else this.activate(row.entry);
  }

  onContext(e) {
    e.preventDefault();
    const row = e.target.closest(".row[data-path]");
    if (row) {
      if (!this.marked.has(row.dataset.path)) this.select(row.dataset.path);
      this.showMenu(e.clientX, e.clientY, row.entry);
    } else {
      this.select(null);
      this.showMenu(e.clientX, e.clientY, null);
    }
  }

  // ----------------------------------------------------------- keyboard

  onKey(e) {
    if (e.target.tagName === "INPUT") return;
    const mod = modKey(e);
    const cur = this.selectedEntry();
    const v = this.visible;
    if (mod && e.key === "ArrowDown") {
      e.preventDefault();
      if (cur) cur.is_dir ? this.enter(cur.path) : this.events.open?.(this.backend, cur.path);
    } else if (mod && e.key === "ArrowUp") {
      e.preventDefault();
      if (this.root !== "/" && this.root.includes("/")) this.enter(parentPath(this.root));
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!v.length) return;
      let i = v.findIndex((x) => x.path === this.selected);
      i = i < 0 ? 0 : Math.max(0, Math.min(v.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)));
      if (e.shiftKey) this.rangeTo(v[i].path, false); else this.select(v[i].path);
      this.scrollCurrent();
    } else if (mod && e.key.toLowerCase() === "a") {
      e.preventDefault();
      this.marked = new Set(v.map((x) => x.path));
      this.anchor = v.length ? v[0].path : null;
      this.paint();
    } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && cur && cur.is_dir) {
      e.preventDefault();
      const open = this.expanded.has(cur.path);
      if ((e.key === "ArrowRight") !== open) this.activate(cur);
    } else if ((e.key === "Enter" || e.key === "F2") && cur) {
      e.preventDefault();
      this.startRename(cur);
    } else if ((e.key === "Delete" || (isMac() && e.metaKey && e.key === "Backspace")) && this.marked.size) {
      e.preventDefault();
      this.remove();
    } else if (e.key === " " && cur && !cur.is_dir) {
      e.preventDefault();
      this.events.open?.(this.backend, cur.path);
    }
  }

  // -------------------------------------------------------------- edits

  async startCreate(kind, entry = this.selectedEntry()) {
    const dir = entry ? (entry.is_dir ? entry.path : parentPath(entry.path)) : this.root;
    if (!dir) return;
    this.expanded.add(dir);
    if (!this.children.has(dir)) await this.load(dir);
    this.pending = { kind, dir };
    this.render();
  }

  startRename(entry = this.selectedEntry()) {
    clearTimeout(this.renameTimer);
    if (!entry) return;
    this.pending = { kind: "rename", path: entry.path };
    this.render();
  }

  async remove(entries = this.selectedEntries()) {
    if (!entries.length) return;
    const b = this.backend;
    if (b.remote) {
      const one = entries.length === 1 ? entries[0] : null;
      const text = !one
        ? tr("Supprimer définitivement {} éléments et tout leur contenu sur {} ?", entries.length, b.label)
        : one.is_dir
          ? tr("Supprimer définitivement le dossier « {} » et tout son contenu sur {} ?", one.name, b.label)
          : tr("Supprimer définitivement « {} » sur {} ?", one.name, b.label);
      if (!(await confirmDialog(text, tr("Supprimer"), true))) return;
    }
    const parents = new Set();
    let count = 0;
    for (const e of entries) {
      try {
        await b.remove(e.path);
      } catch (err) {
        showStatus(tr("Suppression impossible : {}", errorText(err)), true);
        break;
      }
      this.events.deleted?.(b, e.path);
      parents.add(parentPath(e.path));
      count++;
      if (count === entries.length) {
        if (count === 1) showStatus(tr(b.remote ? "« {} » supprimé du serveur" : "« {} » mis à la corbeille", e.name));
        else showStatus(tr(b.remote ? "{} éléments supprimés du serveur" : "{} éléments mis à la corbeille", count));
      }
    }
    this.select(null);
    for (const p of parents) await this.load(p);
    this.render();
  }

  // ----------------------------------------------------- drag and drop

  /** Where a drop on an element of this tree lands. */
  dropDir(el) {
    const row = el && el.closest && el.closest(".row[data-path]");
    if (row && this.el.contains(row)) {
      return row.entry.is_dir ? { dir: row.entry.path, row } : { dir: parentPath(row.entry.path), row: null };
    }
    return { dir: this.root, row: null };
  }

  moveHere(source, items, dir) { return moveHere(this, source, items, dir); }

  dragInside(items, e) { dragInside(this, items, e); }

  // -------------------------------------------------------------- menus

  hideMenu() {
    if (this.sub) closeMenu(this.sub);
    if (this.ctx) closeMenu(this.ctx);
  }

  fillMenu(menu, entries) {
    menu.replaceChildren();
    entries.forEach((group, gi) => {
      if (gi) menu.append(h("div", "sep"));
      for (const it of group) {
        const b = h("button", it.cls || "", it.label);
        b.type = "button";
        b.setAttribute("role", "menuitem");
        if (it.sub) {
          b.append(h("span", "kbd", "›"));
          const open = () => this.openSub(b, it.sub);
          b.addEventListener("mouseenter", open);
          b.addEventListener("click", open);
        } else {
          b.addEventListener("mouseenter", () => { if (this.sub) { this.sub.remove(); this.sub = null; } });
          b.addEventListener("click", () => { this.hideMenu(); it.action(); });
        }
        menu.append(b);
      }
    });
  }

  // One sub-menu at a time: `build(item, closeAll)` makes it and answers it.
  openSub(button, build) {
    if (this.sub && this.sub.owner === button && this.sub.isConnected) return;
    if (this.sub) this.sub.remove();
    const sub = build(button, () => this.hideMenu());
    sub.owner = button;
    this.sub = sub;
    menuOpened(sub, () => {
      sub.remove();
      if (this.sub === sub) this.sub = null;
    });
  }

  showMenu(x, y, entry) {
    if (!this.ctx) return;
    const b = this.backend;
    const sel = entry && this.marked.has(entry.path) ? this.selectedEntries() : [];
    const target = entry && this.events.transferTarget ? this.events.transferTarget(this) : null;
    const groups = [];
    if (sel.length > 1) {
      if (target) groups.push([{ label: target.label, action: () => transferHooks.copy(b, this.selectedItems(), target.backend, target.dir) }]);
      groups.push([{ label: tr("Copier les {} chemins", sel.length), action: () => copyPaths(sel.map((e) => e.path)) }]);
      groups.push([{
        label: b.remote ? tr("Supprimer {} éléments…", sel.length) : tr("Mettre {} éléments à la corbeille", sel.length),
        cls: "danger", action: () => this.remove(sel),
      }]);
    } else {
      if (entry && !entry.is_dir) {
        const g = [
          { label: tr("Ouvrir"), action: () => openExternally(b, entry) },
          { label: tr("Ouvrir avec"), sub: (item, close) => openWithMenu(b, entry, item, close) },
        ];
        if (ARCHIVE.test(entry.name)) {
          if (!b.remote) g.push({ label: tr("Décompresser ici"), action: () => extractArchive(b, entry.path, null) });
          else {
            if (b.id.startsWith("sftp:")) g.push({ label: tr("Décompresser sur le serveur"), action: () => extractArchive(b, entry.path, null) });
            if (target && !target.backend.remote) {
              g.push({ label: tr("Décompresser dans ← {}", shortenHome(target.dir)), action: () => extractArchive(b, entry.path, target.dir) });
            }
          }
        }
        groups.push(g);
      }
      if (entry && entry.is_dir) {
        const extra = this.events.folderActions ? this.events.folderActions(this, entry.path) : [];
        groups.push([{ label: tr("Entrer dans le dossier"), action: () => this.enter(entry.path) }, ...extra]);
      }
      if (entry && target) {
        groups.push([{ label: target.label, action: () => transferHooks.copy(b, [{ path: entry.path, is_dir: entry.is_dir }], target.backend, target.dir) }]);
      }
      groups.push([
        { label: tr("Nouveau fichier"), action: () => this.startCreate("file", entry) },
        { label: tr("Nouveau dossier"), action: () => this.startCreate("dir", entry) },
      ]);
      if (entry) {
        groups.push([
          { label: tr("Informations"), action: () => showFileInfo(b, entry) },
          { label: tr("Copier le chemin"), action: () => copyPaths([entry.path]) },
          { label: tr("Renommer"), action: () => this.startRename(entry) },
          { label: tr(b.remote ? "Supprimer…" : "Mettre à la corbeille"), cls: "danger", action: () => this.remove([entry]) },
        ]);
      }
    }
    if (this.sub) { this.sub.remove(); this.sub = null; }
    this.fillMenu(this.ctx, groups);
    showMenuAt(this.ctx, x, y);
  }

  parentMenu() {
    document.querySelectorAll(".parents-menu").forEach((m) => m.remove());
    const menu = h("div", "menu parents-menu");
    menu.setAttribute("role", "menu");
    const r = this.rootEl.getBoundingClientRect();
    menu.style.position = "fixed";
    menu.style.left = r.left + "px";
    menu.style.top = r.bottom + 4 + "px";
    const item = (path) => {
      const b = h("button", "pm-item");
      b.type = "button";
      b.setAttribute("role", "menuitem");
      const ico = h("span", "ico dir");
      ico.innerHTML = FOLDER_ICON;
      const shown = this.backend.remote ? path : shortenHome(path);
      b.append(ico, h("span", "pm-name", path === "/" ? "/" : baseName(path)), h("span", "pm-path", shown));
      return b;
    };
    const first = item(this.root);
    first.disabled = true;
    menu.append(first);
    const ups = ancestors(this.root);
    if (ups.length) {
      menu.append(h("div", "sep"));
      for (const p of ups) {
        const b = item(p);
        b.addEventListener("click", () => { close(); this.enter(p); });
        menu.append(b);
      }
    } else {
      menu.append(h("div", "pm-none", tr("Déjà à la racine")));
    }
    const close = () => {
      menu.remove();
      document.removeEventListener("mousedown", outside, true);
      document.removeEventListener("keydown", esc, true);
    };
    const outside = (e) => { if (!menu.contains(e.target)) close(); };
    const esc = (e) => { if (e.key === "Escape") { e.preventDefault(); close(); } };
    document.addEventListener("mousedown", outside, true);
    document.addEventListener("keydown", esc, true);
    document.body.append(menu);
  }
}
