// The file tree of one back end below a root folder: listing cache, rows,
// selection, keyboard, context and parent menus, inline creation and renaming,
// deletion and revealing. Dragging items is in tree-dnd.js.
//
// The rows of every expanded folder make one list in display order
// (`lines`, its entries `visible`), rebuilt from the listing cache on each
// render; only the rows in view and a margin around them are in the
// document, each placed at its index times the fixed row height, and a row
// already drawn is kept as it is when the view moves or a folder is listed
// again. A folder of a hundred thousand entries costs its listing and that
// list, not a hundred thousand elements.
//
// The view holds to entries, not to pixels: rows that come or go above it
// leave the rows in view where they were, so the row under the pointer
// stays the one a click acts on. Entries deleted, renamed or made through
// the tree change in the listing at once; changes that the folder watch
// names are looked up entry by entry (the back end's `entries`) and put in
// place, without listing the folder again.

import {
  tr, showStatus, parentPath, baseName, joinPath, localBackend, copyPaths, errorText, h,
} from "../core/core.js";
import { confirmDialog } from "../shell/dialogs.js";
import { closeMenu, menuOpened, showMenuAt } from "../shell/menu.js";
import { fileBadge, openExternally, openWithMenu, showFileInfo, extractArchive } from "./file-actions.js";
import { dragInside, moveHere, transferHooks } from "./tree-dnd.js";
import { putEntries, withEntries } from "./listing-order.js";

const isMac = () => /Mac/.test(navigator.platform || "");
const modKey = (e) => (isMac() ? e.metaKey : e.ctrlKey);
const ARCHIVE = /\.(zip|tar|gz|tgz|bz2|tbz2|tbz|xz|txz)$/i;

/** Height of a row in pixels (the style sheet's `.tree .row`, set on each
 *  row too: a row's place is its index times it). */
const ROW_HEIGHT = 24;
// Rows drawn beyond each edge of the view, and rows drawn for a tree that is
// not laid out (hidden), from its last place.
const MARGIN_ROWS = 40;
const UNSEEN_ROWS = 100;
// How far from its old place a row in view is first looked for after a
// render (see keepInView).
const NEAR_ROWS = 4096;
// Changed entries of one folder looked up one by one, up to this many at a
// time; beyond, the folder is listed again.
const MAX_CHANGED = 2000;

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
    // The rows in display order as of the last render: entries (those of
    // `visible`) and the rows that are none ({special: "new" | "loading",
    // dir}); per row its depth, its place in its folder and the folder's
    // size; per entry of `visible` its row. Each render fills these arrays
    // again (see build()): the typed ones may be longer than the rows.
    this.lines = [];
    this.depths = [];
    this.places = [];
    this.sizes = [];
    this.lineOf = [];
    this.drawn = new Map();  // key of a row in the document -> its element
    this.range = [0, UNSEEN_ROWS];
    this.scroller = null;
    this.sizer = h("div", "tree-sizer");
    this.sizer.setAttribute("aria-hidden", "true");
    this.unreadable = null;
    // The entries come so far of first listings still under way.
    this.partial = new Map();
    // Folders to list again at the next round of refreshes (folder -> the
    // paths changed in it, or null for the whole folder), and that round.
    this.stale = new Map();
    // Changes made to folders whose listing is under way (folder ->
    // [{ticket, changes}]): a listing asked for before a change is given it
    // when it comes.
    this.edits = new Map();
    this.nextRound = null;
    this.relisting = false;
    this.renderPending = false;
    this.dirty = new Set();
    this.renameTimer = null;
    this.wasCurrent = false;
    this.dragged = false;
    this.gen = 0;
    this.listed = 0;
    this.newestListing = new Map();  // folder -> number of its newest listing request
    FileTree.all.set(el, this);

    el.style.position = "relative";
    el.append(this.sizer);
    // Shown after being hidden, or resized: the rows of the new view.
    this.resized = new ResizeObserver(() => { if (this.shown()) this.draw(); });
    this.resized.observe(el);
    this.onScroll = () => { if (this.shown()) this.draw(); };
    // A press on the scroller's own area (its scroll bar) gives the tree
    // the keyboard, as a press on a row does.
    this.onScrollerPress = (e) => {
      if (e.target === this.scroller && e.button === 0 && this.shown() && !this.el.contains(document.activeElement)) {
        // After the press's own handling, which takes the focus from where
        // it was.
        setTimeout(() => this.el.focus({ preventScroll: true }), 0);
      }
    };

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
    this.resized.disconnect();
    if (this.scroller) {
      this.scroller.removeEventListener("scroll", this.onScroll);
      this.scroller.removeEventListener("mousedown", this.onScrollerPress);
    }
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
    this.partial.clear();
    this.stale.clear();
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

  // ------------------------------------------------------------- render

  render() {
    this.renderPending = false;
    // A name being typed survives the render (a folder listed again while
    // the user types), with its caret, even where its row is made anew.
    const typing = this.drawn.get("edit")?.querySelector("input.edit");
    const hadFocus = !!typing && document.activeElement === typing;
    if (typing && this.pending) {
      this.pending.typed = { value: typing.value, start: typing.selectionStart, end: typing.selectionEnd };
    }
    const inView = this.rowsInView();
    this.build();
    this.sizer.style.height = this.lines.length * ROW_HEIGHT + "px";
    this.keepInView(inView);
    // A new edit row comes into view.
    const edit = this.editLine();
    if (edit >= 0 && this.drawn.get("edit")?.pending !== this.pending) this.scrollLineIntoView(edit);
    this.draw();
    if (this.root && this.failed.has(this.root)) {
      if (!this.unreadable) this.unreadable = h("div", "tree-unreadable");
      this.unreadable.replaceChildren(h("p", null, tr("Lecture impossible : {}", this.failed.get(this.root))));
      if (this.el.lastChild !== this.unreadable) this.el.append(this.unreadable);
    } else if (this.unreadable) {
      this.unreadable.remove();
      this.unreadable = null;
    }
    const input = this.drawn.get("edit")?.querySelector("input.edit");
    if (input && (input !== typing || !hadFocus)) {
      input.focus();
      if (input !== typing) {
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
  }

  /** A render at the next frame (at the latest 100 ms later), once for
   *  all that asked before it. */
  renderSoon() {
    if (this.renderPending) return;
    this.renderPending = true;
    const go = () => { if (this.renderPending) this.render(); };
    requestAnimationFrame(go);
    setTimeout(go, 100);
  }

  /** The rows in display order, from the listing cache. */
  build() {
    const p = this.pending;
    const renaming = p && p.kind === "rename" ? p.path : null;
    const newIn = p && p.kind !== "rename" ? p.dir : null;
    const listOf = (dir) => this.children.get(dir) ?? this.partial.get(dir);
    // Below the entries come so far of a first listing.
    const waiting = (dir) => this.loading.has(dir) && !this.children.has(dir);
    // The rows counted first, then put in place: a hundred thousand rows
    // fill arrays of their size instead of growing them one by one.
    let total = 0;
    let entries = 0;
    const count = (dir) => {
      if (dir === newIn) total++;
      const list = listOf(dir);
      if (list) {
        total += list.length;
        entries += list.length;
        for (const e of list) if (e.is_dir && this.expanded.has(e.path)) count(e.path);
      }
      if (waiting(dir)) total++;
    };
    if (this.root) count(this.root);
    // The arrays of the last render are filled again (the typed ones while
    // their length fits: only the first `total` and `entries` places count):
    // a big folder that changes all the time would otherwise leave
    // megabytes to collect at each render, and the collections stall the
    // page.
    const lines = this.lines;
    lines.length = total;
    const visible = this.visible;
    visible.length = entries;
    const room = (a, n) => (a instanceof Int32Array && a.length >= n && a.length <= 2 * n + 4096
      ? a : new Int32Array(n + (n >> 3)));
    const depths = room(this.depths, total);
    const places = room(this.places, total);
    const sizes = room(this.sizes, total);
    const lineOf = room(this.lineOf, entries);
    let at = 0;
    let seen = 0;
    let editAt = -1;
    const walk = (dir, depth) => {
      if (dir === newIn) {
        editAt = at;
        lines[at] = { special: "new", dir };
        depths[at++] = depth;
      }
      const list = listOf(dir);
      if (list) {
        const n = list.length;
        for (let i = 0; i < n; i++) {
          const e = list[i];
          if (e.path === renaming) editAt = at;
          visible[seen] = e;
          lineOf[seen++] = at;
          lines[at] = e;
          depths[at] = depth;
          places[at] = i + 1;
          sizes[at++] = n;
          if (e.is_dir && this.expanded.has(e.path)) walk(e.path, depth + 1);
        }
      }
      if (waiting(dir)) {
        lines[at] = { special: "loading", dir };
        depths[at++] = depth;
      }
    };
    if (this.root) walk(this.root, 0);
    this.editAt = editAt;
    this.editFor = p;
    this.lines = lines;
    this.depths = depths;
    this.places = places;
    this.sizes = sizes;
    this.visible = visible;
    this.lineOf = lineOf;
  }

  /** What identifies row `i` across renders: its entry's path, or its kind
   *  and folder for a row that is no entry. */
  lineKey(i) {
    const line = this.lines[i];
    return line.special ? `\0${line.special}:${line.dir}` : line.path;
  }

  /** The rows in view of a tree scrolled into its rows, first to last:
   *  [key, index]; null otherwise (a view at the top follows its top). */
  rowsInView() {
    const span = this.viewSpan();
    if (!span || span[0] <= 0 || !this.lines.length) return null;
    const first = Math.min(this.lines.length - 1, Math.floor(span[0] / ROW_HEIGHT));
    const last = Math.min(this.lines.length, Math.ceil((span[0] + span[1]) / ROW_HEIGHT));
    const rows = [];
    for (let i = first; i < last; i++) rows.push([this.lineKey(i), i]);
    return rows;
  }

  /** Scrolls so that the first of the rows that were in view still there
   *  stands where it stood: rows that came or went above it move nothing
   *  in view. */
  keepInView(rows) {
    if (!rows || !rows.length || !this.scroller) return;
    const n = this.lines.length;
    const keep = (at, was) => {
      const by = (at - was) * ROW_HEIGHT;
      if (by) this.scroller.scrollTop += by;
    };
    // Rows move by what came or went above them: each is looked for near
    // its old place first.
    for (const [key, was] of rows) {
      for (let d = 0; d <= NEAR_ROWS; d++) {
        if (was + d < n && this.lineKey(was + d) === key) return keep(was + d, was);
        if (d && was - d >= 0 && was - d < n && this.lineKey(was - d) === key) return keep(was - d, was);
      }
    }
    // Farther: one pass for them all.
    const want = new Map();
    rows.forEach(([key], k) => { if (!want.has(key)) want.set(key, k); });
    let best = -1;
    let at = -1;
    for (let i = 0; i < n && best !== 0; i++) {
      const k = want.get(this.lineKey(i));
      if (k !== undefined && (best < 0 || k < best)) { best = k; at = i; }
    }
    if (best >= 0) keep(at, rows[best][1]);
  }

  /** The row of the inline edit under way, or -1. */
  editLine() {
    return this.pending && this.pending === this.editFor ? this.editAt : -1;
  }

  /** The element whose scrolling moves the rows: the tree itself or the
   *  nearest of its ancestors that scrolls. */
  findScroller() {
    if (this.scroller && this.scroller.contains(this.el)) return this.scroller;
    if (this.scroller) {
      this.scroller.removeEventListener("scroll", this.onScroll);
      this.scroller.removeEventListener("mousedown", this.onScrollerPress);
    }
    this.scroller = null;
    for (let n = this.el; n && n !== document.documentElement; n = n.parentElement) {
      const o = getComputedStyle(n).overflowY;
      if (o === "auto" || o === "scroll") { this.scroller = n; break; }
    }
    if (this.scroller) {
      this.scroller.addEventListener("scroll", this.onScroll, { passive: true });
      this.scroller.addEventListener("mousedown", this.onScrollerPress);
      // Observed from a task of its own: an element observed while the
      // observer's own notifications are delivered (this may run in them)
      // would be one left undelivered, which the page reports as an error.
      const sc = this.scroller;
      if (sc !== this.el) {
        setTimeout(() => { if (this.scroller === sc) this.resized.observe(sc); }, 0);
      }
    }
    return this.scroller;
  }

  /** Where the view of the scroller stands over the rows, in pixels from the
   *  first row: [top, height]; null when the tree is not laid out. */
  viewSpan() {
    if (!this.shown()) return null;
    const sc = this.findScroller();
    if (!sc || !sc.clientHeight) return null;
    if (sc === this.el) return [sc.scrollTop, sc.clientHeight];
    return [sc.getBoundingClientRect().top + sc.clientTop - this.el.getBoundingClientRect().top, sc.clientHeight];
  }

  /** Scrolls the least that shows row `i` whole. */
  scrollLineIntoView(i) {
    const span = this.viewSpan();
    if (!span) {
      const [a, b] = this.range;
      if (i < a || i >= b) this.range = [Math.max(0, i - (UNSEEN_ROWS >> 1)), Math.max(0, i - (UNSEEN_ROWS >> 1)) + UNSEEN_ROWS];
      return;
    }
    const [top, height] = span;
    const rowTop = i * ROW_HEIGHT;
    let by = 0;
    if (rowTop < top) by = rowTop - top;
    else if (rowTop + ROW_HEIGHT > top + height) by = Math.min(rowTop - top, rowTop + ROW_HEIGHT - top - height);
    if (by) this.scroller.scrollTop += by;
  }

  /** Puts the rows in view (and the edit row, wherever it is) in the
   *  document, in display order; rows already there are kept. */
  draw() {
    const n = this.lines.length;
    const span = this.viewSpan();
    let first;
    let last;
    if (span) {
      first = Math.max(0, Math.floor(span[0] / ROW_HEIGHT) - MARGIN_ROWS);
      last = Math.min(n, Math.ceil((span[0] + span[1]) / ROW_HEIGHT) + MARGIN_ROWS);
      this.range = [first, last];
    } else {
      first = Math.min(this.range[0], Math.max(0, n - UNSEEN_ROWS));
      last = Math.min(n, first + UNSEEN_ROWS);
    }
    const want = [];
    const edit = this.editLine();
    if (edit >= 0 && edit < first) want.push(edit);
    for (let i = first; i < last; i++) want.push(i);
    if (edit >= last) want.push(edit);

    const next = new Map();
    const rows = [];
    for (const i of want) {
      const line = this.lines[i];
      const depth = this.depths[i];
      let key;
      let sig;
      if (i === edit) {
        key = "edit";
      } else if (line.special) {
        key = `${line.special}:${line.dir}`;
      } else {
        key = `e:${line.path}`;
        sig = `${depth}|${line.name}|${line.is_dir ? (this.loading.has(line.path) ? "l" : this.expanded.has(line.path) ? "o" : "c") : "f"}`;
      }
      // A listing that names an entry twice (a server's) still gets a row
      // for each.
      if (next.has(key)) key += `#${i}`;
      let row = this.drawn.get(key);
      if (i === edit) {
        if (!row || row.pending !== this.pending) {
          const e = line.special ? { name: "", path: "", is_dir: this.pending.kind === "dir" } : line;
          row = this.editRow(e, depth);
          row.pending = this.pending;
        }
      } else if (line.special) {
        // The place of a new item whose edit has just ended, until the
        // render that follows.
        if (!row) row = line.special === "loading" ? this.loadingRow() : this.placeRow();
      } else if (!row || row.sig !== sig) {
        row = this.row(line, depth);
        row.sig = sig;
      }
      if (!line.special && i !== edit) {
        row.entry = line;
        row.setAttribute("aria-level", String(depth + 1));
        row.setAttribute("aria-posinset", String(this.places[i]));
        row.setAttribute("aria-setsize", String(this.sizes[i]));
      }
      row.style.paddingLeft = 8 + 16 * depth + "px";
      row.style.top = i * ROW_HEIGHT + "px";
      next.set(key, row);
      rows.push(row);
    }
    // Taking a focused edit field out is no commit (see editRow).
    this.rendering = true;
    try {
      for (const [key, row] of this.drawn) if (next.get(key) !== row) row.remove();
      let at = this.sizer.nextSibling;
      if (this.sizer.parentNode !== this.el) {
        this.el.prepend(this.sizer);
        at = this.sizer.nextSibling;
      }
      for (const row of rows) {
        if (row === at) at = at.nextSibling;
        else this.el.insertBefore(row, at);
      }
    } finally {
      this.rendering = false;
    }
    this.drawn = next;
    for (const row of rows) if (row.dataset.path !== undefined) this.paintRow(row);
  }

  /** A row placed by draw(): taken out of the flow, across the tree. */
  static placed(row) {
    row.style.position = "absolute";
    row.style.left = "0";
    row.style.right = "0";
    row.style.height = ROW_HEIGHT + "px";
    return row;
  }

  loadingRow() {
    const row = FileTree.placed(h("div", "row tree-loading"));
    row.append(h("span", "spin"), h("span", "name", tr("Chargement…")));
    return row;
  }

  placeRow() { return FileTree.placed(h("div", "row editing")); }

  icon(e) {
    const ico = h("span", e.is_dir ? "ico dir" : "ico");
    ico.innerHTML = e.is_dir ? FOLDER_ICON : fileBadge(e.name);
    return ico;
  }

  row(e, depth) {
    const row = FileTree.placed(h("div", "row"));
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
    for (const row of this.drawn.values()) if (row.dataset.path !== undefined) this.paintRow(row);
  }

  editRow(e, depth) {
    const row = FileTree.placed(h("div", "row editing"));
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
      this.moved(from, to);
      this.forgetMoved(from, to);
      this.select(to);
      this.events.renamed?.(this.backend, from, to);
      this.render();
      this.scrollCurrent();
      if (this.backend.remote) {
        await this.refresh(parentPath(to));
        this.scrollCurrent();
      }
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
    this.change(p.dir, new Map([[path, { name, path, is_dir: p.kind === "dir" }]]));
    this.select(path);
    this.render();
    this.scrollCurrent();
    if (this.backend.remote) {
      await this.refresh(p.dir);
      this.scrollCurrent();
    }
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
    const b = this.indexOf(path);
    const a = this.anchor == null ? b : this.indexOf(this.anchor);
    const paths = a < 0 ? [path] : this.visible.slice(Math.min(a, b), Math.max(a, b) + 1).map((e) => e.path);
    if (!additive) this.marked = new Set();
    for (const p of paths) this.marked.add(p);
    this.selected = path;
    if (this.anchor == null) this.anchor = path;
    this.paint();
  }

  /** The index in `visible` of the entry of a path, or -1. */
  indexOf(path) {
    if (path == null) return -1;
    const v = this.visible;
    const hint = this.indexHint;
    if (hint !== undefined && v[hint]?.path === path) return hint;
    const i = v.findIndex((e) => e.path === path);
    if (i >= 0) this.indexHint = i;
    return i;
  }

  selectedEntry() { return this.visible[this.indexOf(this.selected)] || null; }

  selectedEntries() {
    const marked = this.visible.filter((e) => this.marked.has(e.path));
    // Left out: entries below a marked folder (each is looked up by its
    // folders, not against every other mark).
    const dirs = new Set(marked.filter((e) => e.is_dir).map((e) => e.path));
    if (!dirs.size) return marked;
    const inside = (path) => {
      for (let d = parentPath(path); ; d = parentPath(d)) {
        if (dirs.has(d)) return true;
        if (d === "/" || !d.includes("/")) return false;
      }
    };
    return marked.filter((e) => !inside(e.path));
  }

  selectedItems() { return this.selectedEntries().map((e) => ({ path: e.path, is_dir: e.is_dir })); }

  setDirty(paths) {
    this.dirty = new Set(paths);
    this.paint();
  }

  /** Scrolls the current row into view (nearest edge) and draws it. */
  scrollCurrent() {
    const i = this.indexOf(this.selected);
    if (i < 0) return;
    this.scrollLineIntoView(this.lineOf[i]);
    this.draw();
  }

  /** The row of a path in the document (drawn), or null. */
  rowOf(path) {
    if (path == null) return null;
    const row = this.drawn.get(`e:${path}`);
    return row && row.isConnected ? row : null;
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
      let i = this.indexOf(this.selected);
      i = i < 0 ? 0 : Math.max(0, Math.min(v.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)));
      if (e.shiftKey) this.rangeTo(v[i].path, false); else this.select(v[i].path);
      this.scrollCurrent();
    } else if (e.key === "Home" || e.key === "End" || e.key === "PageUp" || e.key === "PageDown") {
      // The current row goes with the view, as the arrow keys take it.
      e.preventDefault();
      if (!v.length) return;
      const span = this.viewSpan();
      const page = Math.max(1, Math.floor((span ? span[1] : 10 * ROW_HEIGHT) / ROW_HEIGHT) - 1);
      let i = this.indexOf(this.selected);
      if (e.key === "Home") i = 0;
      else if (e.key === "End") i = v.length - 1;
      else if (i < 0) i = 0;
      else i = Math.max(0, Math.min(v.length - 1, i + (e.key === "PageDown" ? page : -page)));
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
      // Its row goes at once: the rows below move up now, not when a
      // listing comes, between a look at the tree and a click.
      if (this.change(parentPath(e.path), new Map([[e.path, null]]))) this.render();
      this.events.deleted?.(b, e.path);
      parents.add(parentPath(e.path));
      count++;
      if (count === entries.length) {
        if (count === 1) showStatus(tr(b.remote ? "« {} » supprimé du serveur" : "« {} » mis à la corbeille", e.name));
        else showStatus(tr(b.remote ? "{} éléments supprimés du serveur" : "{} éléments mis à la corbeille", count));
      }
    }
    this.select(null);
    // A local folder tells of its changes itself (the folder watch); a
    // server's is listed again.
    if (b.remote) for (const p of parents) await this.load(p);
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
