// The file tree of one back end below a root folder: its state, its root,
// the selection and revealing. Its listings are in tree-listing.js, its
// drawing in tree-drawing.js, the mouse and the keyboard in tree-input.js,
// inline creation, renaming and deletion in tree-edits.js, its menus in
// tree-menus.js, dragging items in tree-dnd.js.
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

import { tr, parentPath, baseName, localBackend, h } from "../core/core.js";
import { dragInside, moveHere } from "./tree-dnd.js";
import { FOLDER_ICON, UNSEEN_ROWS, TreeDrawing } from "./tree-drawing.js";
import { TreeEdits } from "./tree-edits.js";
import { TreeInput } from "./tree-input.js";
import { TreeListing } from "./tree-listing.js";
import { TreeMenus } from "./tree-menus.js";
import { ancestors, shortenHome, within } from "./tree-paths.js";

export { FOLDER_ICON, ancestors, shortenHome, within };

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
}

// The tree's other behaviours are in modules of their own, each a class
// whose methods are the tree's own: listings (tree-listing.js), drawing
// (tree-drawing.js), mouse and keyboard (tree-input.js), edits
// (tree-edits.js) and menus (tree-menus.js).
for (const part of [TreeListing, TreeDrawing, TreeInput, TreeEdits, TreeMenus]) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name !== "constructor") Object.defineProperty(FileTree.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}
