// Markdown and SVG previews: safe HTML from Markdown, block mapping between
// source lines and the rendered document, images read through the back end,
// the SVG drawing with its element outline, and the print style sheet.

import { marked } from "marked";
import DOMPurify from "dompurify";
import { imageDataUrl } from "./languages.js";
import { tr, parentPath } from "../core/core.js";

const SANS = '-apple-system, BlinkMacSystemFont, "Helvetica Neue", "Cantarell", sans-serif';

const BASE_CSS = `
body{margin:0;font:15px/1.6 ${SANS}}
main{max-width:820px;margin:0 auto;padding:28px 36px 60px}
h1,h2,h3,h4{line-height:1.25;margin:1.4em 0 .5em;overflow-wrap:anywhere}
h1{font-size:1.9em}h2{font-size:1.45em;padding-bottom:.25em}h3{font-size:1.2em}
p,ul,ol,blockquote,pre,table{margin:0 0 1em}
code,pre{font-family:Menlo,"DejaVu Sans Mono",monospace;font-size:.88em}
code{padding:.15em .35em;border-radius:4px}
pre{padding:12px 14px;border-radius:6px;overflow-x:auto}
pre code{padding:0;background:none;font-size:inherit}
blockquote{margin-left:0;padding:0 1em}
table{border-collapse:collapse}
th,td{padding:6px 12px}
th:not([align]){text-align:left}
img{max-width:100%}
hr{border:0;height:1px;margin:2em 0}
li>p{margin:0}
`;

/** Style of the preview frame (dark). */
export const PREVIEW_CSS = BASE_CSS + `
html,body{height:100%;overflow:hidden}
#defile{height:100%;overflow:auto;overscroll-behavior:contain}
table{display:block;width:max-content;max-width:100%;overflow-x:auto}
@media (max-width:480px){main{padding:16px 14px 40px}}
body{background:#1b1c1f;color:#dcdde2}
a{color:#8fb8ff}
h2{border-bottom:1px solid #34363c}
code{background:#2a2b30}
pre{background:#141518}
blockquote{border-left:3px solid #e9a23b;color:#a0a2ab}
th,td{border:1px solid #34363c}
th{background:#232428}
hr{background:#34363c}
`;

/** Style of printed documents (light); the print window's base style. */
export const PRINT_CSS = BASE_CSS + `
body{background:#fff;color:#1a1a1a}
main{max-width:none;padding:0}
a{color:#1a4fa0}
h1,h2,h3{color:#111;break-after:avoid;page-break-after:avoid}
h2{border-bottom:1px solid #ddd}
code{background:#f2f2f2}
pre{background:#f6f6f6;border:1px solid #e3e3e3}
blockquote{border-left:3px solid #e9a23b;color:#555}
th,td{border:1px solid #ccc}
th{background:#f2f2f2}
hr{background:#ddd}
pre,table,img,blockquote{break-inside:avoid;page-break-inside:avoid}
@page{margin:18mm 16mm}
`;

const SVG_CSS = `
html,body{height:100%;margin:0;background:#1b1c1f;color:#d6d7dc;font:13px ${SANS}}
#scene{min-height:100%;box-sizing:border-box;padding:24px;display:flex;align-items:center;justify-content:center}
#scene>svg{max-width:100%;max-height:calc(100vh - 48px);height:auto;overflow:visible;
 background-color:#fff;background-image:linear-gradient(45deg,#e6e6e6 25%,transparent 25%,transparent 75%,#e6e6e6 75%),linear-gradient(45deg,#e6e6e6 25%,transparent 25%,transparent 75%,#e6e6e6 75%);
 background-size:16px 16px;background-position:0 0,8px 8px}
[data-src]{cursor:pointer}
#box{position:absolute;border:2px solid #e9a23b;border-radius:2px;pointer-events:none;box-shadow:0 0 0 9999px rgba(0,0,0,.12);display:none}
#err{position:fixed;left:8px;right:8px;bottom:8px;padding:6px 10px;border-radius:6px;background:#3a2a1c;color:#ffd2a8;display:none}
`;

// ------------------------------------------------------------------ Markdown

// Style elements go: their selectors can test the data addresses of images
// read from disk and load a remote address for each guess, sending the
// file's bytes away without a click.
const PURIFY = { FORBID_TAGS: ["style"] };

/** The whole Markdown text as sanitised HTML. */
export function markdownToHtml(text) {
  return DOMPurify.sanitize(marked.parse(text, { gfm: true, async: false }), PURIFY);
}

/** Markdown as sanitised HTML made of blocks that carry their source line. */
export function markdownToBlocks(text) {
  const tokens = marked.lexer(text, { gfm: true });
  let line = 1;
  let out = "";
  for (const tok of tokens) {
    if (tok.type !== "space") {
      const one = [tok];
      one.links = tokens.links;
      out += `<div class="blk" data-line="${line}">${marked.parser(one, { gfm: true, async: false })}</div>`;
    }
    line += (tok.raw.match(/\n/g) || []).length;
  }
  return DOMPurify.sanitize(out, PURIFY);
}

// Images read once per back end, root folder and path for the life of the page.
const imageCache = new Map();

/** Absolute path of an image source relative to a Markdown file's folder. */
export function resolveImagePath(src, mdPath) {
  let s = src;
  const cut = s.search(/[?#]/);
  if (cut >= 0) s = s.slice(0, cut);
  try { s = decodeURIComponent(s); } catch { /* keep the text as it is */ }
  const full = s.startsWith("/") ? s : parentPath(mdPath).replace(/\/$/, "") + "/" + s;
  const parts = [];
  for (const p of full.split("/")) {
    if (p === "" || p === ".") continue;
    if (p === "..") parts.pop(); else parts.push(p);
  }
  return "/" + parts.join("/");
}

/**
 * Replaces local image sources under a container with data addresses. The
 * back end reads only regular files inside `root` (the document's workspace
 * root, or its own folder): any other source stays a broken image.
 */
export function rewriteImages(container, backend, mdPath, root = parentPath(mdPath)) {
  const jobs = [];
  for (const img of container.querySelectorAll("img")) {
    const src = img.getAttribute("src") || "";
    if (src === "" || /^(https?:|data:|blob:)/i.test(src)) continue;
    const abs = resolveImagePath(src, mdPath);
    const key = backend.id + ":" + root + ":" + abs;
    if (imageCache.has(key)) { img.setAttribute("src", imageCache.get(key)); continue; }
    jobs.push(backend.previewBytes(root, abs).then((bytes) => {
      const url = imageDataUrl(bytes, abs);
      imageCache.set(key, url);
      img.setAttribute("src", url);
    }, () => {}));
  }
  return Promise.all(jobs);
}

/** Printable HTML of a Markdown document, its images embedded. */
export async function printMarkdown(text, backend, path, root) {
  const div = document.createElement("div");
  div.innerHTML = markdownToHtml(text);
  await rewriteImages(div, backend, path, root);
  return div.innerHTML;
}

// The previews load nothing but images (remote ones, and those the page put
// in as data addresses) and their own style.
const FRAME_POLICY = "default-src 'none'; img-src data: blob: http: https:; style-src 'unsafe-inline'";

function frameDoc(style, body) {
  return `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    `<style>${style}</style></head><body>${body}</body></html>`;
}

/** The rendered Markdown beside the editor, scrolled with it. */
export class MarkdownPreview {
  constructor(frame, openLink) {
    this.frame = frame;
    this.openLink = openLink;
    this.ready = false;
    this.last = null;
    this.shown = 0;  // counts the texts shown
    this.quietUntil = 0;
    this.onScroll = null;
    frame.addEventListener("load", () => this.loaded());
    frame.srcdoc = frameDoc(PREVIEW_CSS, '<div id="defile"><main></main></div>');
  }

  loaded() {
    const doc = this.frame.contentDocument;
    this.scroller = doc && doc.getElementById("defile");
    if (!this.scroller) return;
    this.ready = true;
    doc.addEventListener("click", (e) => {
      const a = e.target.closest && e.target.closest("a");
      if (!a) return;
      const href = a.getAttribute("href") || "";
      if (href.startsWith("#")) return;
      e.preventDefault();
      if (/^(https?:|mailto:)/i.test(href)) this.openLink(href);
    });
    this.scroller.addEventListener("scroll", () => {
      if (performance.now() < this.quietUntil || !this.onScroll) return;
      const s = this.scroller;
      this.onScroll(this.lineAt(s.scrollTop), s.scrollTop + s.clientHeight >= s.scrollHeight - 2);
    });
    if (this.last) this.show(...this.last);
  }

  show(text, backend, path, line, atEnd, root) {
    this.last = [text, backend, path, line, atEnd, root];
    if (!this.ready) return;
    const main = this.scroller.querySelector("main");
    main.innerHTML = markdownToBlocks(text);
    this.scrollToLine(line, atEnd);
    // Images of an earlier text that arrive late move nothing: the newest
    // text's scroll position stays.
    const shown = ++this.shown;
    rewriteImages(main, backend, path, root).then(() => {
      if (shown === this.shown) this.scrollToLine(line, atEnd);
    });
  }

  blocks() {
    return Array.from(this.scroller.querySelectorAll(".blk"))
      .map((el) => ({ el, line: Number(el.dataset.line), top: el.offsetTop, h: el.offsetHeight }));
  }

  lineAt(offset) {
    const bl = this.blocks();
    if (!bl.length) return 1;
    let i = 0;
    for (let k = 0; k < bl.length; k++) if (bl[k].top <= offset) i = k;
    const b = bl[i];
    const next = i + 1 < bl.length ? bl[i + 1].line : b.line + 1;
    const frac = b.h > 0 ? Math.min(1, Math.max(0, (offset - b.top) / b.h)) : 0;
    return b.line + frac * (next - b.line);
  }

  scrollToLine(line, atEnd = false) {
    if (!this.ready) return;
    const s = this.scroller;
    if (atEnd) { this.quiet(); s.scrollTop = s.scrollHeight; return; }
    const bl = this.blocks();
    if (!bl.length) return;
    if (line < bl[0].line) { this.quiet(); s.scrollTop = 0; return; }
    let i = 0;
    for (let k = 0; k < bl.length; k++) if (bl[k].line <= line) i = k;
    const b = bl[i];
    const next = i + 1 < bl.length ? bl[i + 1].line : b.line + 1;
    const frac = Math.min(1, Math.max(0, (line - b.line) / (next - b.line)));
    this.quiet();
    s.scrollTop = b.top + frac * b.h;
  }

  quiet() { this.quietUntil = performance.now() + 120; }
}

// ----------------------------------------------------------------------- SVG

/** Ranges of comments, CDATA, declarations and processing instructions. */
function skippedRanges(text) {
  const out = [];
  const re = /<!--|<!\[CDATA\[|<![A-Z]|<\?/g;
  let m;
  while ((m = re.exec(text))) {
    const start = m.index;
    let end;
    if (m[0] === "<!--") end = text.indexOf("-->", start + 4), end = end < 0 ? text.length : end + 3;
    else if (m[0] === "<![CDATA[") end = text.indexOf("]]>", start + 9), end = end < 0 ? text.length : end + 3;
    else if (m[0] === "<?") end = text.indexOf("?>", start + 2), end = end < 0 ? text.length : end + 2;
    else end = text.indexOf(">", start), end = end < 0 ? text.length : end + 1;
    out.push([start, end]);
    re.lastIndex = end;
  }
  return out;
}

/** The text with a data-src number on each opening tag, and each tag's range. */
export function markSvgTags(text) {
  const skips = skippedRanges(text);
  const tags = [];
  const re = /<([A-Za-z][A-Za-z0-9_:.-]*)(?=[\s/>])/g;
  let out = "";
  let pos = 0;
  let m;
  let si = 0;
  while ((m = re.exec(text))) {
    const from = m.index;
    while (si < skips.length && skips[si][1] <= from) si++;
    if (si < skips.length && skips[si][0] <= from) { re.lastIndex = skips[si][1]; continue; }
    const nameEnd = from + m[0].length;
    let q = null;
    let to = text.length;
    for (let i = nameEnd; i < text.length; i++) {
      const c = text[i];
      if (q) { if (c === q) q = null; } else if (c === '"' || c === "'") q = c;
      else if (c === ">") { to = i + 1; break; }
    }
    out += text.slice(pos, nameEnd) + ` data-src="${tags.length}"`;
    pos = nameEnd;
    tags.push({ from, to });
  }
  return { marked: out + text.slice(pos), tags };
}

/** The drawing of an SVG file with the element under the cursor outlined. */
export class SvgPreview {
  constructor(frame) {
    this.frame = frame;
    this.ready = false;
    this.last = null;
    this.tags = [];
    this.onPick = null;
    frame.addEventListener("load", () => this.loaded());
    frame.srcdoc = frameDoc(SVG_CSS, '<div id="scene"></div><div id="box"></div><div id="err"></div>');
  }

  loaded() {
    const doc = this.frame.contentDocument;
    if (!doc || !doc.getElementById("scene")) return;
    this.doc = doc;
    this.ready = true;
    doc.addEventListener("click", (e) => {
      const el = e.target.closest && e.target.closest("[data-src]");
      if (!el || !this.onPick) return;
      const tag = this.tags[Number(el.getAttribute("data-src"))];
      if (tag) this.onPick(tag.from, tag.to);
    });
    if (this.last) this.show(...this.last);
  }

  show(text, cursor) {
    this.last = [text, cursor];
    if (!this.ready) return;
    const { marked: src, tags } = markSvgTags(text);
    const parsed = new DOMParser().parseFromString(src, "image/svg+xml");
    const err = this.doc.getElementById("err");
    const perr = parsed.getElementsByTagName("parsererror")[0];
    if (perr) {
      const first = (perr.textContent || "").split("\n").map((s) => s.trim()).find((s) => s) || "";
      this.error(tr("SVG invalide : {}", first));
      return;
    }
    const root = parsed.documentElement;
    if (!root || root.nodeName.toLowerCase() !== "svg") {
      this.error(tr("Ce fichier n'a pas de balise <svg> racine."));
      return;
    }
    err.style.display = "none";
    this.tags = tags;
    const scene = this.doc.getElementById("scene");
    scene.replaceChildren(this.doc.importNode(root, true));
    this.highlight(cursor);
  }

  error(text) {
    const err = this.doc.getElementById("err");
    err.textContent = text;
    err.style.display = "block";
  }

  highlight(cursor) {
    if (!this.ready) return;
    const box = this.doc.getElementById("box");
    let idx = -1;
    for (let i = 0; i < this.tags.length; i++) if (this.tags[i].from <= cursor) idx = i;
    const el = idx > 0 ? this.doc.querySelector(`#scene [data-src="${idx}"]`) : null;
    const r = el && el.getBoundingClientRect();
    if (!r || (!r.width && !r.height)) { box.style.display = "none"; return; }
    const win = this.doc.defaultView;
    box.style.left = r.left + win.scrollX - 3 + "px";
    box.style.top = r.top + win.scrollY - 3 + "px";
    box.style.width = r.width + 2 + "px";
    box.style.height = r.height + 2 + "px";
    box.style.display = "block";
  }
}
