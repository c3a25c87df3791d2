// The viewer tab: a file shown without editing it (PDF, image, archive
// listing, system preview).

import { tr, showStatus, baseName, errorText, h, api } from "../core/core.js";
import { TabBase } from "../shell/layout.js";
import { imageDataUrl, printImage } from "./languages.js";
import { renderArchiveView, archiveStatus } from "../archive/archive-view.js";

/** A tab that shows a file without editing it. */
export class ViewerTab extends TabBase {
  constructor(backend, path, kind, bytes, getLocalRoot) {
    super(backend.remote);
    this.kind = "viewer";
    this.viewKind = kind;
    this.backend = backend;
    this.path = path;
    this.bytes = bytes;
    this.getLocalRoot = getLocalRoot;
    this.rendered = false;
    this.urls = [];
    this.content.classList.add("viewer-tab");
    this.setTitle(baseName(path), backend.remote ? `${backend.label} · ${path}` : path);
  }

  shown() {
    if (this.rendered) return;
    this.rendered = true;
    this.render().catch((e) => {
      const msg = errorText(e);
      this.content.replaceChildren(h("p", "viewer-empty", tr("Pas d'aperçu : {}", msg)));
      showStatus(tr("Affichage impossible : {}", msg), true);
    });
  }

  async render() {
    const b = this.backend;
    if (this.viewKind === "image") {
      const img = h("img", "viewer-image");
      img.src = imageDataUrl(this.bytes, this.path);
      this.content.replaceChildren(img);
    } else if (this.viewKind === "pdf") {
      const url = URL.createObjectURL(new Blob([this.bytes], { type: "application/pdf" }));
      this.urls.push(url);
      const frame = h("iframe", "viewer-frame");
      frame.src = url;
      this.content.replaceChildren(frame);
    } else if (this.viewKind === "archive") {
      await renderArchiveView(this.content, b, this.path, this.getLocalRoot);
    } else {
      const url = await b.quicklook(this.path);
      const frame = h("iframe", "viewer-frame");
      frame.src = url;
      this.content.replaceChildren(frame);
    }
  }

  status() {
    return this.viewKind === "archive" ? archiveStatus(this.backend) : super.status();
  }

  canPrint() { return this.viewKind === "image" && !!this.bytes; }

  async print() {
    if (this.canPrint()) await api.printOpen(baseName(this.path), printImage(this.bytes, this.path));
  }

  renamed(from, to) {
    if (this.path === from || this.path.startsWith(from + "/")) {
      this.path = to + this.path.slice(from.length);
      this.setTitle(baseName(this.path), this.backend.remote ? `${this.backend.label} · ${this.path}` : this.path);
    }
  }

  dispose() {
    for (const u of this.urls) URL.revokeObjectURL(u);
  }
}

