// The file tree of one back end below a root folder. This is the minimal form
// that the workspaces need until the tree itself is built: it keeps its root
// and back end and writes the root label, and shows no rows.
import { baseName, localBackend } from "./core.js";

export class FileTree {
  /** Every tree by its element (drops and drags find trees through it). */
  static all = new Map();

  constructor(el, ctx, rootEl, events, backend = localBackend) {
    this.el = el;
    this.ctx = ctx;
    this.rootEl = rootEl;
    this.events = events || {};
    this.backend = backend;
    this.root = "";
    FileTree.all.set(el, this);
  }

  async setRoot(path, backend) {
    if (backend) this.backend = backend;
    this.root = path;
    this.showRootLabel();
  }

  async enter(path) {
    this.root = path;
    this.showRootLabel();
  }

  showRootLabel() {
    if (!this.rootEl || this.el.classList.contains("hidden")) return;
    this.rootEl.textContent = this.backend.remote ? `${this.backend.label} · ${this.root}` : this.root;
  }

  get rootName() {
    return baseName(this.root);
  }

  shown() {
    return this.el.isConnected && !this.el.classList.contains("hidden") && !!this.root;
  }

  loadedDirs() {
    return [];
  }
  async refresh() {}
  async refreshAll() {}
  dirChanged() {}
  externalChange() {}
  setDirty() {}
  reveal() {}
  startCreate() {}
  dropDir() {
    return { dir: this.root, row: null };
  }

  dispose() {
    FileTree.all.delete(this.el);
  }
}
