// The viewer tab: a file shown without editing it. PDF documents are drawn
// page by page as they come near the visible part, images from their bytes,
// documents and EPUB books through the core's preview address in a sandboxed
// frame, archives as their table.

import { tr, trText, showStatus, baseName, errorText, h, api } from "../core/core.js";
import { TabBase } from "../shell/layout.js";
import { imageType, printImage } from "./languages.js";
import { renderArchiveView } from "../archive/archive-view.js";

/** Pages within this many pixels above or below the visible part are drawn. */
export const PDF_MARGIN = 800;

/** The width of the pages of a PDF in a content `width` pixels wide. */
export function pdfPageWidth(width) {
  const w = Math.min(width - 48, 1100);
  return Number.isFinite(w) && w > 0 ? w : 800;
}

/** pdf.js, loaded on first use, with its worker as a file of its own. */
let pdfjs = null;
async function loadPdfjs() {
  if (!pdfjs) {
    const lib = await import("pdfjs-dist");
    lib.GlobalWorkerOptions.workerSrc = new URL("assets/pdf.worker.min.mjs", document.baseURI).href;
    pdfjs = lib;
  }
  return pdfjs;
}

/** Draws a PDF into `content`, a placeholder per page in page 1's ratio and
 *  each page's canvas made when it comes within reach; answers the release. */
async function showPdf(content, bytes) {
  const lib = await loadPdfjs();
  // pdf.js may hand the buffer to its worker: give it a copy.
  const task = lib.getDocument({ data: new Uint8Array(bytes).slice(), isEvalSupported: false });
  let observer = null;
  const release = () => {
    observer?.disconnect();
    task.destroy();
  };
  try {
    const doc = await task.promise;
    content.classList.add("pdf");
    const width = pdfPageWidth(content.clientWidth);
    const ratio = window.devicePixelRatio || 1;
    const first = (await doc.getPage(1)).getViewport({ scale: 1 });
    const draw = async (el) => {
      const page = await doc.getPage(Number(el.dataset.page));
      const unit = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: (width / unit.width) * ratio });
      const canvas = document.createElement("canvas");
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = "100%";
      el.append(canvas);
      await page.render({ canvasContext: canvas.getContext("2d"), viewport }).promise;
    };
    observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        observer.unobserve(e.target);
        draw(e.target).catch(() => {});
      }
    }, { root: content, rootMargin: `${PDF_MARGIN}px 0px` });
    for (let n = 1; n <= doc.numPages; n++) {
      const el = h("div", "pdf-page");
      el.dataset.page = String(n);
      el.style.width = `${width}px`;
      el.style.aspectRatio = `${first.width} / ${first.height}`;
      content.append(el);
      observer.observe(el);
    }
  } catch (e) {
    release();
    throw e;
  }
  return release;
}

/** Shows image bytes; answers the release of their object address. */
function showImage(content, bytes, path) {
  const url = URL.createObjectURL(new Blob([bytes], { type: imageType(path) }));
  const img = h("img");
  img.alt = baseName(path);
  img.src = url;
  content.classList.add("image");
  content.append(img);
  return () => URL.revokeObjectURL(url);
}

/** Shows the core's preview of a document: a picture, or a page in a frame
 *  whose scripts run in a sandbox of their own origin. */
async function showApercu(content, backend, path) {
  const url = await backend.quicklook(path);
  if (url.endsWith(".png")) {
    content.classList.add("apercu", "image");
    const img = h("img");
    img.src = url;
    img.alt = baseName(path);
    content.append(img);
    return null;
  }
  content.classList.add("apercu");
  const frame = h("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.src = url;
  content.append(frame);
  return null;
}

const LANGUAGE = { pdf: "PDF", image: "Image", apercu: "Aperçu", archive: "Archive" };

/** A tab that shows a file without editing it. */
export class ViewerTab extends TabBase {
  constructor(backend, path, kind, bytes, localDir) {
    super(backend.remote);
    this.kind = "viewer";
    this.viewKind = kind;
    this.backend = backend;
    this.path = path;
    this.bytes = bytes;
    this.localDir = localDir;
    this.release = null;
    this.rendered = false;
    this.content.classList.add("viewer");
    this.retitle();
  }

  retitle() {
    const b = this.backend;
    this.setTitle(baseName(this.path), b.remote ? `${b.label} · ${this.path}` : this.path);
  }

  shown() {
    if (this.rendered) return;
    this.rendered = true;
    this.render().then((release) => {
      if (this.disposed) release?.();
      else this.release = release;
    }, (e) => {
      const msg = trText(errorText(e));
      this.content.append(h("p", "viewer-empty", tr("Pas d'aperçu : {}", msg)));
      showStatus(tr("Affichage impossible : {}", msg), true);
    });
  }

  render() {
    switch (this.viewKind) {
      case "pdf": return showPdf(this.content, this.bytes);
      case "image": return Promise.resolve(showImage(this.content, this.bytes, this.path));
      case "archive": return renderArchiveView(this.content, this.backend, this.path, this.localDir);
      default: return showApercu(this.content, this.backend, this.path);
    }
  }

  status() {
    const b = this.backend;
    return {
      where: { remote: b.remote, text: b.remote ? `${b.kind} ${b.label}` : tr("Local") },
      lang: tr(LANGUAGE[this.viewKind] || LANGUAGE.apercu),
      enc: "",
      pos: "",
    };
  }

  canPrint() { return this.viewKind !== "archive"; }

  async print() {
    const name = baseName(this.path);
    if (this.viewKind === "image" && this.bytes) {
      await api.printOpen(name, printImage(this.bytes, this.path));
      return;
    }
    if (!this.canPrint()) return;
    await this.backend.openExternal(this.path);
    showStatus(tr("« {} » ouvert dans son application : l'imprimer depuis elle (⌘P)", name));
  }

  renamed(from, to) {
    if (this.path === from || this.path.startsWith(from + "/")) {
      this.path = to + this.path.slice(from.length);
      this.retitle();
    }
  }

  dispose() {
    this.disposed = true;
    this.release?.();
    this.release = null;
  }
}
