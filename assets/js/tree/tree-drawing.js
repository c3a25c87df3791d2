// The drawing of a file tree (its methods, installed on FileTree): the rows
// in display order built from the listing cache, only the rows in view and
// a margin in the document at fixed heights, the view held to the entries
// in it, the rows themselves and the inline edit row.

import { tr, h } from "../core/core.js";
import { fileBadge } from "./file-actions.js";

/** Height of a row in pixels (the style sheet's `.tree .row`, set on each
 *  row too: a row's place is its index times it). */
export const ROW_HEIGHT = 24;
// Rows drawn beyond each edge of the view, and rows drawn for a tree that is
// not laid out (hidden), from its last place.
const MARGIN_ROWS = 40;
export const UNSEEN_ROWS = 100;
// How far from its old place a row in view is first looked for after a
// render (see keepInView).
const NEAR_ROWS = 4096;

export const FOLDER_ICON = '<svg viewBox="0 0 16 16" width="14" height="14" fill="currentColor"><path d="M1.5 3.5A1 1 0 0 1 2.5 2.5h3.6l1.5 1.5h5.9a1 1 0 0 1 1 1v7.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z"/></svg>';

/** A row placed by draw(): taken out of the flow, across the tree. */
export function placed(row) {
  row.style.position = "absolute";
  row.style.left = "0";
  row.style.right = "0";
  row.style.height = ROW_HEIGHT + "px";
  return row;
}

export class TreeDrawing {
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

  loadingRow() {
    const row = placed(h("div", "row tree-loading"));
    row.append(h("span", "spin"), h("span", "name", tr("Chargement…")));
    return row;
  }

  placeRow() { return placed(h("div", "row editing")); }

  icon(e) {
    const ico = h("span", e.is_dir ? "ico dir" : "ico");
    ico.innerHTML = e.is_dir ? FOLDER_ICON : fileBadge(e.name);
    return ico;
  }

  row(e, depth) {
    const row = placed(h("div", "row"));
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
    const row = placed(h("div", "row editing"));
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
}
