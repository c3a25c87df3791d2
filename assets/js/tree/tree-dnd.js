// Dragging items of a file tree: onto a folder of any shown tree (a move on
// the same back end, a copy otherwise or with Alt), onto a tree's root label
// (the folder above the root), or out of the window to other programs.

import { tr, showStatus, parentPath, baseName, joinPath, errorText, h } from "../core/core.js";

const within = (path, dir) => path === dir || path.startsWith(dir.endsWith("/") ? dir : dir + "/");

/** Copies and drags out, filled by the transfers module when it loads (the
 *  trees are below it). */
export const transferHooks = {
  copy: async () => {},
  dragOut: async () => {},
};

/** Starts the drag of items from a tree, at a pointer event. */
export function dragInside(tree, items, start) {
  const all = tree.constructor.all;
  const ghost = h("div", "drag-ghost", items.length === 1 ? baseName(items[0].path) : tr("{} éléments", items.length));
  document.body.append(ghost);
  document.body.classList.add("dragging");
  let target = null;
  let lit = null;
  let timer = null;
  let timerDir = null;
  let alt = !!start.altKey;
  let ended = false;

  const place = (e) => {
    ghost.style.left = e.clientX + 12 + "px";
    ghost.style.top = e.clientY + 8 + "px";
  };
  const light = (el) => {
    if (lit === el) return;
    if (lit) lit.classList.remove("drop-target");
    lit = el;
    if (lit) lit.classList.add("drop-target");
  };
  const find = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    let t = null;
    let hl = null;
    let hover = null;
    if (el) {
      for (const tr2 of all.values()) {
        if (tr2.shown() && tr2.rootEl && tr2.rootEl.contains(el) && tr2.root !== "/") {
          t = { tree: tr2, dir: parentPath(tr2.root) };
          hl = tr2.rootEl;
          break;
        }
      }
      if (!t) {
        const treeEl = el.closest(".tree");
        const tr2 = treeEl && all.get(treeEl);
        if (tr2) {
          const d = tr2.dropDir(el);
          t = { tree: tr2, dir: d.dir };
          hl = d.row || tr2.el;
          if (d.row && !tr2.expanded.has(d.dir)) hover = { tree: tr2, dir: d.dir };
        }
      }
    }
    if (t && t.tree.backend.id === tree.backend.id && items.some((i) => within(t.dir, i.path))) { t = null; hl = null; hover = null; }
    return { t, hl, hover };
  };
  const update = (e) => {
    const { t, hl, hover } = find(e);
    target = t;
    light(hl);
    ghost.classList.toggle("copy", !!t && (alt || t.tree.backend.id !== tree.backend.id));
    const same = hover && timerDir && hover.tree === timerDir.tree && hover.dir === timerDir.dir;
    if (!same && (hover || timerDir)) {
      clearTimeout(timer);
      timerDir = hover;
      if (hover) {
        timer = setTimeout(async () => {
          hover.tree.expanded.add(hover.dir);
          if (!hover.tree.children.has(hover.dir)) await hover.tree.load(hover.dir);
          hover.tree.render();
        }, 700);
      }
    }
  };
  const atEdge = (e) => e.clientX <= 1 || e.clientY <= 1 || e.clientX >= window.innerWidth - 2 || e.clientY >= window.innerHeight - 2;

  const finish = () => {
    if (ended) return false;
    ended = true;
    setTimeout(() => { tree.dragged = false; }, 0);
    clearTimeout(timer);
    light(null);
    ghost.remove();
    document.body.classList.remove("dragging");
    window.removeEventListener("mousemove", onMove, true);
    window.removeEventListener("mouseup", onUp, true);
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("keyup", onKeyUp, true);
    document.documentElement.removeEventListener("mouseleave", onLeave);
    return true;
  };
  const onMove = (e) => {
    e.preventDefault();
    e.stopPropagation();
    alt = e.altKey;
    place(e);
    if (atEdge(e)) { if (finish()) transferHooks.dragOut(tree.backend, items); return; }
    update(e);
  };
  const onUp = (e) => {
    e.preventDefault();
    e.stopPropagation();
    alt = e.altKey;
    const { t } = find(e);
    if (!finish() || !t) return;
    if (t.tree.backend.id === tree.backend.id && !alt) t.tree.moveHere(tree, items, t.dir);
    else transferHooks.copy(tree.backend, items, t.tree.backend, t.dir);
  };
  const onKey = (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); finish(); }
    else if (e.key === "Alt") { alt = true; ghost.classList.toggle("copy", !!target); }
  };
  const onKeyUp = (e) => {
    if (e.key === "Alt") { alt = false; ghost.classList.toggle("copy", !!target && target.tree.backend.id !== tree.backend.id); }
  };
  const onLeave = () => { if (finish()) transferHooks.dragOut(tree.backend, items); };

  window.addEventListener("mousemove", onMove, true);
  window.addEventListener("mouseup", onUp, true);
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKeyUp, true);
  document.documentElement.addEventListener("mouseleave", onLeave);
  place(start);
  update(start);
}

/** Moves items of the same back end from a source tree into a folder of `tree`. */
export async function moveHere(tree, source, items, dir) {
  const todo = items.filter((i) => parentPath(i.path) !== dir);
  if (!todo.length) return;
  let names;
  try {
    names = new Set((await tree.backend.list(dir)).map((e) => e.name));
  } catch {
    names = new Set();
  }
  const clash = todo.find((i) => names.has(baseName(i.path)));
  if (clash) {
    showStatus(tr("« {} » existe déjà dans ce dossier : déplacement annulé.", baseName(clash.path)), true);
    return;
  }
  const parents = new Set();
  const moved = [];
  for (const i of todo) {
    const to = joinPath(dir, baseName(i.path));
    try {
      await tree.backend.rename(i.path, to);
    } catch (e) {
      showStatus(tr("Déplacement impossible : {}", errorText(e)), true);
      break;
    }
    parents.add(parentPath(i.path));
    moved.push(to);
    for (const t of new Set([tree, source])) {
      t.moved(i.path, to);
      t.forgetMoved(i.path, to);
    }
    tree.events.renamed?.(tree.backend, i.path, to);
  }
  if (!moved.length) return;
  showStatus(moved.length === 1 ? tr("Déplacé dans {}", dir) : tr("{} éléments déplacés dans {}", moved.length, dir));
  parents.add(dir);
  for (const t of new Set([source, tree])) {
    // A local folder tells of its changes itself (the folder watch).
    if (t.backend.remote) for (const p of parents) if (t.children.has(p)) await t.load(p);
    if (t === tree) {
      t.marked = new Set(moved);
      t.selected = moved[moved.length - 1];
      t.anchor = t.selected;
    }
    t.render();
  }
}
