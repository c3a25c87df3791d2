// Tabs, tab groups, the split layout of a workspace and the workspace itself.
import { copyPaths, h, localBackend, showStatus, tr } from "../core/core.js";
import { closeMenu, menuSpot, showMenuAt } from "./menu.js";
import { FileTree } from "../tree/filetree.js";

export { menuSpot, showMenuAt };

// ---------------------------------------------------------------- pure rules

/** Where a dragged tab lands in a group's body, from the pointer's position
 *  as fractions of the body's width and height. */
export function dropZone(x, y) {
  if (x > 0.7 && x - 0.7 > y - 0.7) return "right";
  if (y > 0.7) return "bottom";
  return "center";
}

/** The index at which a tab at index `from` is put back when it is dropped at
 *  index `to` of its own group of `length` tabs, or null when nothing moves. */
export function moveWithin(from, to, length) {
  let o = to;
  if (o > from) o -= 1;
  if (o === from) return null;
  return Math.min(o, length - 1);
}

export function clampRatio(r) {
  return Math.min(0.9, Math.max(0.1, r));
}

/** Kind tests of tabs. Every tab class sets `kind`: "editor", "viewer",
 *  "terminal", "panel" or "transfer". */
export const isEditorTab = (t) => !!t && t.kind === "editor";
export const isTerminalTab = (t) => !!t && t.kind === "terminal";
export const isFileTab = (t) => !!t && (t.kind === "editor" || t.kind === "viewer") && typeof t.path === "string";

// ---------------------------------------------------------------- tab base

let nextTabId = 1;
const TAB_TYPE = "application/x-qvl-onglet";
// The tab header being dragged, with the group it comes from.
let drag = null;

export class TabBase {
  constructor(remote) {
    this.id = nextTabId++;
    this.kind = "tab";
    this.host = null;
    this.content = h("div", "tab-content");
    this.header = h("div", "tab");
    this.header.draggable = true;
    this.header.setAttribute("role", "tab");
    const dot = h("span", remote ? "dot remote" : "dot local");
    dot.setAttribute("aria-hidden", "true");
    this.labelEl = h("span", "label");
    this.closeBtn = h("button", "close");
    this.closeBtn.type = "button";
    this.closeBtn.setAttribute("aria-label", tr("Fermer"));
    this.closeBtn.append(h("span", null, "×"));
    this.header.append(dot, this.labelEl, this.closeBtn);
    const onClose = (e) => e.target.closest(".close") === this.closeBtn;

    this.header.addEventListener("mousedown", (e) => {
      if (e.button === 0 && !onClose(e)) this.host?.activate(this);
    });
    this.header.addEventListener("click", (e) => {
      if (onClose(e)) {
        e.stopPropagation();
        this.host?.requestClose(this);
      } else this.takeFocus();
    });
    this.header.addEventListener("auxclick", (e) => {
      if (e.button === 1) {
        e.preventDefault();
        this.host?.requestClose(this);
      }
    });
    this.header.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      this.host?.contextMenu(this, e);
    });
    this.header.addEventListener("dragstart", (e) => {
      e.dataTransfer.setData(TAB_TYPE, String(this.id));
      e.dataTransfer.effectAllowed = "move";
      this.host?.dragStart(this);
    });
  }

  setTitle(label, tooltip) {
    this.labelEl.textContent = label;
    this.header.title = tooltip ?? label;
  }

  setDirtyMark(flag) {
    if (this.header.classList.contains("dirty") === !!flag) return;
    this.header.classList.toggle("dirty");
    window.dispatchEvent(new Event("qvl-dirty"));
  }

  dirty() {
    return false;
  }
  shown() {}
  takeFocus() {}
  resized() {}
  tools() {
    return null;
  }
  status() {
    return { where: null, lang: "", enc: "", pos: "" };
  }
  canPrint() {
    return false;
  }
  async print() {}
  async confirmClose() {
    return true;
  }
  dispose() {}
}

function clearDragState() {
  drag = null;
  for (const z of document.querySelectorAll(".drop-zone")) z.className = "drop-zone hidden";
}
document.addEventListener("dragend", clearDragState, true);

// ---------------------------------------------------------------- tab group

export class TabGroup {
  constructor(layout) {
    this.layout = layout;
    this.tabs = [];
    this.active = null;

    this.el = h("section", "group");
    this.bar = h("div", "tabs group-bar");
    this.prev = h("button", "ib arrow prev hidden", "‹");
    this.prev.type = "button";
    this.prev.setAttribute("aria-label", tr("Onglets précédents"));
    this.list = h("div", "tablist");
    this.list.setAttribute("role", "tablist");
    this.next = h("button", "ib arrow next hidden", "›");
    this.next.type = "button";
    this.next.setAttribute("aria-label", tr("Onglets suivants"));
    this.plus = h("button", "ib plus", "+");
    this.plus.type = "button";
    this.plus.title = tr("Nouveau terminal");
    this.plus.setAttribute("aria-label", tr("Nouveau terminal"));
    this.toolsSlot = h("div", "tools-slot");
    this.bar.append(this.prev, this.list, this.next, this.plus, h("div", "spacer"), this.toolsSlot);

    this.body = h("div", "group-body");
    this.empty = h("div", "empty");
    this.empty.append(h("p", null, tr("Aucun onglet.")), h("p", "dim", tr("Un fichier à gauche, ou « + » pour un terminal.")));
    this.zone = h("div", "drop-zone hidden");
    this.body.append(this.empty, this.zone);
    this.el.append(this.bar, this.body);
    this.wire();
  }

  wire() {
    this.el.addEventListener("mousedown", () => this.layout.focus(this), true);
    this.el.addEventListener("focusin", () => this.layout.focus(this));
    this.plus.addEventListener("click", (e) => {
      e.stopPropagation();
      this.layout.focus(this);
      this.layout.hooks.plusMenu?.(this, this.plus);
    });

    // Tab drops on the body: move here, or split to the right or below.
    this.body.addEventListener("dragover", (e) => {
      if (!drag) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      const r = this.body.getBoundingClientRect();
      const zone = dropZone((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
      this.zone.className = `drop-zone ${zone}`;
    });
    this.body.addEventListener("dragleave", (e) => {
      if (!this.body.contains(e.relatedTarget)) this.zone.className = "drop-zone hidden";
    });
    this.body.addEventListener("drop", (e) => {
      if (!drag) return;
      e.preventDefault();
      const r = this.body.getBoundingClientRect();
      const zone = dropZone((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
      const { tab, from } = drag;
      clearDragState();
      if (zone === "center") this.layout.move(tab, from, this);
      else this.layout.split(this, zone === "right" ? "row" : "col", tab, from);
    });
    // Tab drops on the bar: before the header under the pointer, or at the end.
    this.bar.addEventListener("dragover", (e) => {
      if (!drag) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (e.target.closest(".arrow") === this.prev) this.list.scrollLeft -= 12;
      else if (e.target.closest(".arrow") === this.next) this.list.scrollLeft += 12;
    });
    this.bar.addEventListener("drop", (e) => {
      if (!drag) return;
      e.preventDefault();
      const header = e.target.closest(".tab");
      const over = header ? this.tabs.findIndex((t) => t.header === header) : -1;
      const { tab, from } = drag;
      clearDragState();
      this.layout.move(tab, from, this, over >= 0 ? over : undefined);
    });

    // Tab strip scrolling.
    for (const [arrow, sign] of [
      [this.prev, -1],
      [this.next, 1],
    ]) {
      arrow.addEventListener("mousedown", (e) => e.preventDefault());
      arrow.addEventListener("click", () => {
        const step = Math.max(120, 0.7 * this.list.clientWidth);
        this.list.scrollBy({ left: sign * step, behavior: "smooth" });
      });
    }
    this.list.addEventListener("scroll", () => this.updateArrows());
    this.list.addEventListener(
      "wheel",
      (e) => {
        if (!this.overflows() || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
        e.preventDefault();
        this.list.scrollLeft += e.deltaY;
      },
      { passive: false },
    );
    if (typeof ResizeObserver !== "undefined") {
      this.resizeObserver = new ResizeObserver(() => this.updateArrows(true));
      this.resizeObserver.observe(this.list);
      this.resizeObserver.observe(this.bar);
    }
    this.mutationObserver = new MutationObserver(() => this.updateArrows(true));
    this.mutationObserver.observe(this.list, { childList: true, subtree: true, characterData: true });
  }

  overflows() {
    return this.list.scrollWidth - this.list.clientWidth > 1;
  }

  /** Shows the arrows when the strip overflows. With `keep` (the strip or
   *  its tabs changed, not a scroll of the user's), the active tab is
   *  brought wholly into view, close button included: arrows that appear
   *  take room from the strip, and a narrower group (a split) hides more. */
  updateArrows(keep = false) {
    const over = this.overflows();
    this.prev.classList.toggle("hidden", !over);
    this.next.classList.toggle("hidden", !over);
    if (keep && this.active && this.active.header.isConnected) this.keepInView(this.active.header);
    this.prev.disabled = this.list.scrollLeft <= 0;
    this.next.disabled = this.list.scrollLeft + this.list.clientWidth >= this.list.scrollWidth - 1;
  }

  /** Whether a header lies wholly inside the visible part of the strip. */
  wholly(header) {
    const strip = this.list.getBoundingClientRect();
    const r = header.getBoundingClientRect();
    return r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5;
  }

  /** Scrolls the tab strip (only it) so that a header is wholly shown. */
  keepInView(header) {
    const strip = this.list.getBoundingClientRect();
    const r = header.getBoundingClientRect();
    if (r.right > strip.right) this.list.scrollLeft += Math.min(r.right - strip.right, r.left - strip.left);
    else if (r.left < strip.left) this.list.scrollLeft -= strip.left - r.left;
  }

  activate(tab) {
    this.show(tab);
    this.layout.focus(this);
  }

  requestClose(tab) {
    return this.close(tab);
  }

  contextMenu(tab, event) {
    this.layout.tabMenu(tab, this, event);
  }

  dragStart(tab) {
    drag = { tab, from: this };
  }

  statusChanged(tab) {
    if (tab === this.active && this.layout.active === this) this.layout.hooks.status?.(tab);
  }

  add(tab, index = this.tabs.length, show = true) {
    const at = Math.max(0, Math.min(index, this.tabs.length));
    tab.host = this;
    this.list.insertBefore(tab.header, this.tabs[at]?.header ?? null);
    this.tabs.splice(at, 0, tab);
    tab.content.classList.add("hidden");
    this.body.append(tab.content);
    if (show || !this.active) this.show(tab);
    else this.refreshChrome();
  }

  detach(tab) {
    const at = this.tabs.indexOf(tab);
    if (at < 0) return;
    this.tabs.splice(at, 1);
    tab.header.remove();
    tab.content.remove();
    tab.host = null;
    if (this.active === tab) {
      this.active = null;
      const next = this.tabs[at] ?? this.tabs[at - 1];
      if (next) return this.show(next);
      if (this.layout.active === this) this.layout.hooks.status?.(null);
    }
    this.refreshChrome();
  }

  show(tab) {
    this.active = tab;
    for (const t of this.tabs) {
      t.header.classList.toggle("active", t === tab);
      t.header.setAttribute("aria-selected", String(t === tab));
      t.content.classList.toggle("hidden", t !== tab);
    }
    // Only the strip scrolls: the page itself never does.
    this.keepInView(tab.header);
    this.refreshChrome();
    tab.shown();
    if (this.layout.active === this) this.layout.hooks.status?.(tab);
  }

  refreshChrome() {
    this.toolsSlot.replaceChildren();
    const tools = this.active?.tools();
    if (tools) this.toolsSlot.append(tools);
    this.empty.classList.toggle("hidden", this.tabs.length > 0);
  }

  async close(tab) {
    if (!(await tab.confirmClose())) return false;
    this.detach(tab);
    tab.dispose();
    this.layout.emptied(this);
    if (tab.dirty()) window.dispatchEvent(new Event("qvl-dirty"));
    return true;
  }

  destroy() {
    this.resizeObserver?.disconnect();
    this.mutationObserver.disconnect();
  }
}

// ---------------------------------------------------------------- split layout

export class SplitLayout {
  constructor(el, hooks, ctx) {
    this.el = el;
    this.el.classList.add("layout");
    this.hooks = hooks || {};
    this.ctx = ctx;
    const first = new TabGroup(this);
    this.root = { kind: "group", group: first };
    this.active = first;
    this.render();
  }

  get groups() {
    const out = [];
    const visit = (n) => {
      if (n.kind === "group") out.push(n.group);
      else {
        visit(n.a);
        visit(n.b);
      }
    };
    visit(this.root);
    return out;
  }

  get tabs() {
    return this.groups.flatMap((g) => g.tabs);
  }

  focus(group) {
    if (!group || group === this.active) return;
    this.active = group;
    for (const g of this.groups) g.el.classList.toggle("focused", g === group);
    this.hooks.status?.(group.active);
  }

  add(tab, group = this.active) {
    group.add(tab);
    this.focus(group);
  }

  reveal(tab) {
    tab.host?.activate(tab);
  }

  move(tab, from, to, index) {
    if (from === to) {
      const n = from.tabs.indexOf(tab);
      if (n < 0) return;
      const o = moveWithin(n, index ?? from.tabs.length, from.tabs.length);
      if (o === null) return;
      from.detach(tab);
      to.add(tab, o);
    } else {
      from.detach(tab);
      to.add(tab, index ?? to.tabs.length);
      this.emptied(from);
    }
    this.focus(to);
    this.resizeAll();
  }

  /** Replaces the node of `group` by a split of it and a new group; with a
   *  tab, moves the tab into the new group. Answers the new group. */
  split(group, dir, tab, from) {
    if (tab && from === group && group.tabs.length === 1) return null;
    const node = this.findNode((n) => n.kind === "group" && n.group === group);
    if (!node) return null;
    const fresh = new TabGroup(this);
    replaceNode(node, { kind: "split", dir, a: { kind: "group", group }, b: { kind: "group", group: fresh }, ratio: 0.5 });
    if (tab) {
      from.detach(tab);
      fresh.add(tab);
      if (from !== group) this.emptied(from, false);
    }
    this.render();
    this.focus(fresh);
    return fresh;
  }

  emptied(group, render = true) {
    if (group.tabs.length || this.root.kind === "group") return;
    const parent = this.findNode(
      (n) => n.kind === "split" && ((n.a.kind === "group" && n.a.group === group) || (n.b.kind === "group" && n.b.group === group)),
    );
    if (!parent) return;
    const sibling = parent.a.kind === "group" && parent.a.group === group ? parent.b : parent.a;
    replaceNode(parent, sibling);
    group.destroy();
    if (this.active === group) {
      this.active = null;
      this.focus(this.groups[0]);
    }
    if (render) this.render();
  }

  findNode(test) {
    const visit = (n) => (test(n) ? n : n.kind === "split" ? visit(n.a) || visit(n.b) : null);
    return visit(this.root);
  }

  render() {
    const build = (node) => {
      if (node.kind === "group") return node.group.el;
      const el = h("div", `split split-${node.dir}`);
      const a = build(node.a);
      const b = build(node.b);
      const splitter = h("div", `splitter splitter-${node.dir}`);
      a.style.flex = `${node.ratio} 1 0`;
      b.style.flex = `${1 - node.ratio} 1 0`;
      splitter.addEventListener("mousedown", (e) => this.dragSplitter(e, node, el, a, b));
      el.append(a, splitter, b);
      return el;
    };
    const top = build(this.root);
    top.style.flex = "1 1 0";
    this.el.replaceChildren(top);
    const groups = this.groups;
    for (const g of groups) g.el.classList.toggle("focused", g === this.active && groups.length > 1);
    this.resizeAll();
  }

  dragSplitter(e, node, el, a, b) {
    e.preventDefault();
    document.body.classList.add("dragging");
    const move = (m) => {
      const r = el.getBoundingClientRect();
      const frac = node.dir === "row" ? (m.clientX - r.left) / r.width : (m.clientY - r.top) / r.height;
      node.ratio = clampRatio(frac);
      a.style.flex = `${node.ratio} 1 0`;
      b.style.flex = `${1 - node.ratio} 1 0`;
    };
    const up = () => {
      window.removeEventListener("mousemove", move, true);
      window.removeEventListener("mouseup", up, true);
      document.body.classList.remove("dragging");
      this.resizeAll();
    };
    window.addEventListener("mousemove", move, true);
    window.addEventListener("mouseup", up, true);
  }

  resizeAll() {
    requestAnimationFrame(() => {
      for (const g of this.groups) g.active?.resized();
    });
  }

  tabMenu(tab, group, event) {
    const ctx = this.ctx;
    if (!ctx) return;
    ctx.replaceChildren();
    const single = group.tabs.length <= 1;
    const entry = (label, action, disabled = false) => {
      const b = h("button", "menu-item", label);
      b.type = "button";
      b.setAttribute("role", "menuitem");
      b.disabled = disabled;
      b.addEventListener("click", () => {
        closeMenu(ctx);
        action();
      });
      ctx.append(b);
    };
    const sep = () => ctx.append(h("div", "sep"));
    entry(tr("Diviser à droite"), () => this.split(group, "row", tab, group), single);
    entry(tr("Diviser en bas"), () => this.split(group, "col", tab, group), single);
    sep();
    if (typeof tab.path === "string") {
      entry(tr("Copier le chemin"), () => copyPaths([tab.path]));
      sep();
    }
    if (tab.canPrint()) {
      entry(tr("Imprimer…"), () =>
        Promise.resolve(tab.print()).catch((e) => showStatus(tr("Impression impossible : {}", e?.message ?? e), true)),
      );
      sep();
    }
    entry(tr("Fermer"), () => group.close(tab));
    entry(
      tr("Fermer les autres"),
      async () => {
        for (const t of [...group.tabs]) {
          if (t === tab) continue;
          if (!(await group.close(t))) break;
        }
      },
      single,
    );
    showMenuAt(ctx, event.clientX, event.clientY, () => tab.takeFocus());
  }

  async closeAll() {
    for (const g of this.groups) {
      for (const t of [...g.tabs]) {
        if (t.host !== g) continue;
        if (!(await g.close(t))) return false;
      }
    }
    return true;
  }
}

function replaceNode(node, by) {
  for (const k of Object.keys(node)) delete node[k];
  Object.assign(node, by);
}

// ---------------------------------------------------------------- workspace

let nextWorkspaceId = 1;

function treeElement(label, hostId) {
  const el = h("div", "tree hidden");
  el.tabIndex = 0;
  el.setAttribute("role", "tree");
  el.setAttribute("aria-label", tr(label));
  document.getElementById(hostId)?.append(el);
  return el;
}

export class Workspace {
  /** hooks: {status, plusMenu, select, close, tree (workspace)}. */
  constructor(name, hooks, ctx) {
    this.name = name;
    this.id = nextWorkspaceId++;
    this.client = null;
    this.conn = null;
    this.panel = "local";
    this.remoteView = "list";
    this.hooks = hooks;
    this.el = h("div", "workspace hidden");
    document.getElementById("workspaces")?.append(this.el);
    this.layout = new SplitLayout(this.el, { status: hooks.status, plusMenu: hooks.plusMenu }, ctx);
    const events = hooks.tree ? hooks.tree(this) : {};
    this.localTree = new FileTree(
      treeElement("Fichiers locaux", "tree-host"),
      ctx,
      document.getElementById("root-name"),
      events,
      localBackend,
    );
    this.remoteTree = new FileTree(
      treeElement("Fichiers distants", "remote-tree-host"),
      ctx,
      document.getElementById("remote-root"),
      events,
      localBackend,
    );
    // The client panel's title names the client above this tree.
    this.remoteTree.clientInLabel = false;

    this.tab = h("div", "ws-tab");
    this.dot = h("span", "dot local");
    this.dot.setAttribute("aria-hidden", "true");
    this.labelEl = h("span", "label");
    const close = h("button", "close");
    close.type = "button";
    close.setAttribute("aria-label", tr("Fermer l'espace de travail"));
    close.append(h("span", null, "×"));
    this.tab.append(this.dot, this.labelEl, close);
    this.tab.addEventListener("mousedown", (e) => {
      if (!e.target.closest(".close")) hooks.select?.(this);
    });
    close.addEventListener("click", (e) => {
      e.stopPropagation();
      hooks.close?.(this);
    });
    document.getElementById("ws-tabs")?.append(this.tab);
    this.setName(name);
  }

  /** The local tree's root folder ("" before the first). */
  get localRoot() {
    return this.localTree.root || "";
  }

  setName(name) {
    this.name = name;
    this.labelEl.textContent = name;
    const c = this.client;
    this.tab.title = c ? `${c.name} · ${c.host || c.local_path}` : name;
  }

  async attach(client, connection) {
    this.client = client;
    this.conn = connection || null;
    this.dot.className = this.conn ? "dot remote" : "dot local";
    this.setName(client.name);
    if (client.local_path) await this.localTree.setRoot(client.local_path);
    if (this.conn) await this.remoteTree.setRoot(this.conn.root, this.conn.backend);
  }

  backends() {
    return this.conn ? [localBackend, this.conn.backend] : [localBackend];
  }

  setVisible(flag) {
    this.el.classList.toggle("hidden", !flag);
    this.localTree.el.classList.toggle("hidden", !flag);
    this.remoteTree.el.classList.toggle("hidden", !(flag && this.conn));
    this.tab.classList.toggle("active", flag);
    if (flag) {
      this.localTree.showRootLabel();
      if (this.conn) this.remoteTree.showRootLabel();
      this.layout.resizeAll();
    }
  }

  dispose() {
    this.el.remove();
    this.tab.remove();
    for (const t of [this.localTree, this.remoteTree]) {
      if (typeof t.dispose === "function") t.dispose();
      t.el.remove();
    }
  }
}
