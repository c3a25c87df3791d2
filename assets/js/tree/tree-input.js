// The mouse and the keyboard on a file tree (its methods, installed on
// FileTree): presses, clicks and double clicks on rows, the context menu's
// opening, and the keys that move the current row, select, open, rename and
// delete.

import { parentPath } from "../core/core.js";
import { dragInside } from "./tree-dnd.js";
import { ROW_HEIGHT } from "./tree-drawing.js";

const isMac = () => /Mac/.test(navigator.platform || "");
const modKey = (e) => (isMac() ? e.metaKey : e.ctrlKey);

export class TreeInput {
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
}
