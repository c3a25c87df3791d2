// The listings of a file tree (its methods, installed on FileTree): the
// listing cache of its folders, a first listing shown as its parts come,
// refreshes made one round at a time, changed entries looked up by name and
// merged into the cached listings, and the changes the tree makes itself
// (moves, renames) put in place at once.

import { tr, showStatus, parentPath, baseName, errorText } from "../core/core.js";
import { putEntries, withEntries } from "./listing-order.js";
import { within } from "./tree-paths.js";

// Changed entries of one folder looked up one by one, up to this many at a
// time; beyond, the folder is listed again.
const MAX_CHANGED = 2000;

export class TreeListing {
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
    // A first listing shows its entries as they come; a folder listed
    // again keeps its old listing on screen until the new one is whole.
    const got = [];
    const onPart = this.children.has(dir) ? undefined : (part) => {
      if (!newest() || this.children.has(dir)) return;
      for (const e of part) got.push(e);
      this.partial.set(dir, got);
      this.renderSoon();
    };
    try {
      let list = await this.backend.list(dir, onPart);
      if (!newest()) return;
      for (const ed of this.edits.get(dir) ?? []) if (ed.ticket > ticket) list = withEntries(list, ed.changes);
      this.edits.delete(dir);
      this.children.set(dir, list);
      this.failed.delete(dir);
    } catch (e) {
      if (!newest()) return;
      this.edits.delete(dir);
      const msg = errorText(e);
      showStatus(tr("Lecture impossible : {}", msg), true);
      this.children.set(dir, []);
      this.failed.set(dir, msg);
    } finally {
      clearTimeout(timer);
      if (this.partial.get(dir) === got) this.partial.delete(dir);
      if (this.newestListing.get(dir) === ticket) this.loading.delete(dir);
      if (!this.loading.size) this.el.classList.remove("busy");
    }
  }

  /** Changes of entries of a folder, made now: `changes` maps a path to its
   *  entry, or to null for one that is gone. A listing of the folder under
   *  way gets them too when it comes (unless it was asked for after them:
   *  `ticket`). Folders gone lose their cached listings. Answers whether
   *  the rows changed. */
  change(dir, changes, ticket = ++this.listed) {
    if (this.loading.has(dir)) {
      if (!this.edits.has(dir)) this.edits.set(dir, []);
      this.edits.get(dir).push({ ticket, changes });
    }
    for (const [path, entry] of changes) {
      if (entry && entry.is_dir) continue;
      for (const k of Array.from(this.children.keys())) if (within(k, path)) this.children.delete(k);
    }
    // The cached listing is changed in place: a copy of a big folder's
    // listing at each change would be megabytes to collect.
    const list = this.children.get(dir);
    return list ? putEntries(list, changes) : false;
  }

  /** Looks up changed entries of a loaded folder (paths in it) and puts
   *  them in place; lists the folder again where the back end cannot. */
  async loadChanged(dir, paths) {
    const names = Array.from(paths, baseName);
    // A name that was not valid text names no file by its text.
    if (!this.backend.entries || names.length > MAX_CHANGED || names.some((n) => n.includes("\uFFFD"))) {
      return this.load(dir);
    }
    const gen = this.gen;
    const ticket = ++this.listed;
    let found;
    try {
      found = await this.backend.entries(dir, names);
    } catch {
      if (gen === this.gen) await this.load(dir);
      return;
    }
    if (gen !== this.gen) return;
    const changes = new Map();
    for (const p of paths) changes.set(p, null);
    for (const e of found) changes.set(e.path, e);
    this.change(dir, changes, ticket);
  }

  refresh(dir) { return this.refreshDirs([dir]); }

  /** Lists folders again and renders once. Refreshes asked while others run
   *  wait for them and are then made together: a folder that keeps
   *  changing has one listing under way at a time. Resolves once a listing
   *  of each folder that started after the call has come. */
  refreshDirs(dirs) {
    for (const d of dirs) this.stale.set(d, null);
    return this.nextRefresh();
  }

  /** Looks up changed paths of loaded folders (each in the round of
   *  refreshes, as refreshDirs), then renders once. */
  refreshPaths(paths) {
    for (const p of paths) {
      const dir = parentPath(p);
      if (!this.children.has(dir)) continue;
      const known = this.stale.get(dir);
      if (known === null) continue;
      if (known) known.add(p);
      else this.stale.set(dir, new Set([p]));
    }
    return this.nextRefresh();
  }

  nextRefresh() {
    if (!this.nextRound) {
      let resolve;
      const done = new Promise((r) => { resolve = r; });
      this.nextRound = { done, resolve };
    }
    const round = this.nextRound;
    if (!this.relisting) this.relist();
    return round.done;
  }

  async relist() {
    this.relisting = true;
    try {
      while (this.nextRound) {
        const round = this.nextRound;
        this.nextRound = null;
        const dirs = Array.from(this.stale);
        this.stale.clear();
        try {
          await Promise.all(dirs.map(([d, paths]) => (paths ? this.loadChanged(d, paths) : this.load(d))));
          this.render();
        } finally {
          round.resolve();
        }
      }
    } finally {
      this.relisting = false;
    }
  }

  async refreshAll() {
    for (const dir of Array.from(this.children.keys())) await this.load(dir);
    this.render();
  }

  dirChanged(dir) {
    if (this.children.has(dir)) return this.refresh(dir);
  }

  /** The folders of one batch of changes: those loaded here are listed
   *  again, then the tree renders once. */
  dirsChanged(dirs) {
    const loaded = Array.from(dirs).filter((d) => this.children.has(d));
    if (loaded.length) return this.refreshDirs(loaded);
  }

  /** The entries of one batch of changes (their paths): those of loaded
   *  folders are looked up again, then the tree renders once. */
  pathsChanged(paths) {
    const mine = Array.from(paths).filter((p) => this.children.has(parentPath(p)));
    if (mine.length) return this.refreshPaths(mine);
  }

  /** A path that a transfer or the assistant server wrote: its folder is
   *  listed again, or only the path looked up where the back end can. */
  externalChange(path) {
    const dir = parentPath(path);
    if (!this.children.has(dir)) return;
    return this.backend.entries ? this.refreshPaths([path]) : this.refresh(dir);
  }

  loadedDirs() { return Array.from(this.children.keys()); }

  /** An entry moved or renamed through the tree: out of its folder's
   *  listing and into its new folder's, at once. */
  moved(from, to) {
    const was = this.visible[this.indexOf(from)];
    const isDir = was ? !!was.is_dir : this.children.has(from);
    this.change(parentPath(from), new Map([[from, null]]));
    this.change(parentPath(to), new Map([[to, { name: baseName(to), path: to, is_dir: isDir }]]));
  }

  forgetMoved(from, to) {
    this.expanded = new Set(Array.from(this.expanded, (p) => (within(p, from) ? to + p.slice(from.length) : p)));
    for (const k of Array.from(this.children.keys())) if (within(k, from)) this.children.delete(k);
    for (const k of Array.from(this.failed.keys())) if (within(k, from)) this.failed.delete(k);
  }
}
