// The menus of a file tree (its methods, installed on FileTree): the context
// menu of its entries, with its sub-menus, and the menu of the root's parent
// folders.

import { tr, baseName, copyPaths, h } from "../core/core.js";
import { closeMenu, menuOpened, showMenuAt } from "../shell/menu.js";
import { openExternally, openWithMenu, showFileInfo, extractArchive } from "./file-actions.js";
import { transferHooks } from "./tree-dnd.js";
import { FOLDER_ICON } from "./tree-drawing.js";
import { ancestors, shortenHome } from "./tree-paths.js";

const ARCHIVE = /\.(zip|tar|gz|tgz|bz2|tbz2|tbz|xz|txz)$/i;

export class TreeMenus {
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
