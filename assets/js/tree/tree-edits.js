// The changes a user makes through a file tree (its methods, installed on
// FileTree): new files and folders and renames typed in the tree's edit
// row, and deletions.

import { tr, showStatus, parentPath, joinPath, errorText } from "../core/core.js";
import { confirmDialog } from "../shell/dialogs.js";

export class TreeEdits {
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
}
