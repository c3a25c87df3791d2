// Markdown and SVG previews: safe HTML from Markdown, block mapping between
// source lines and the rendered document, images read through the back end,
// the SVG drawing with its element outline, and the print style sheet.

import { marked } from "marked";
import { markdownBlocks } from "./markdown-blocks.js";
import { nextTurn } from "./slices.js";
import DOMPurify from "dompurify";
import { imageDataUrl } from "./languages.js";
import { tr, parentPath, listen } from "../core/core.js";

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
  const out = markdownBlocks(text).map(([line, html]) => `<div class="blk" data-line="${line}">${html}</div>`);
  return DOMPurify.sanitize(out.join(""), PURIFY);
}

// One worker for the page's Markdown previews, made when first needed; null
// where none runs (the blocks are then made on the page's thread).
let blockWorker;
const blockReplies = new Map();
let blockAsks = 0;

function blocksWorker() {
  if (blockWorker !== undefined) return blockWorker;
  const lost = () => {
    blockWorker = null;
    for (const done of blockReplies.values()) done(null);
    blockReplies.clear();
  };
  try {
    blockWorker = new Worker(new URL("assets/markdown-worker.js", document.baseURI), { type: "module" });
    blockWorker.onmessage = (e) => {
      const start = performance.now();
      const reply = e.data;  // read (copied in) here
      const done = blockReplies.get(reply && reply.n);
      blockReplies.delete(reply && reply.n);
      if (done) done(reply.blocks, performance.now() - start);
    };
    blockWorker.onerror = lost;
  } catch {
    lost();
  }
  return blockWorker;
}

/** The blocks of a text ([line, html], not yet sanitised), made by the
 *  worker while the page goes on: {blocks, spent}, with the page's own time
 *  (ms) they took. */
function blocksOffThread(text) {
  const onPage = () => {
    const start = performance.now();
    return { blocks: markdownBlocks(text), spent: performance.now() - start };
  };
  const worker = blocksWorker();
  if (!worker) return Promise.resolve(onPage());
  return new Promise((resolve) => {
    const n = ++blockAsks;
    blockReplies.set(n, (blocks, spent) => resolve(blocks ? { blocks, spent } : onPage()));
    worker.postMessage({ n, text });
  });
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
// in as data addresses) and their own style. Their addresses resolve against
// the frame's own document, never the page's: an in-page link ("#part")
// jumps within the frame, and a relative one ("notes.md") goes nowhere.
const FRAME_POLICY = "default-src 'none'; img-src data: blob: http: https:; style-src 'unsafe-inline'";

function frameDoc(style, body) {
  return `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    `<base href="about:srcdoc">` +
    `<style>${style}</style></head><body>${body}</body></html>`;
}

// Clicks in the previews' frames. Their documents run no script, and the
// window's engine runs none of the page's listeners on them either: the
// window tells the page of a click there ("shell:frame_click", at a place of
// the page), and the page finds what lies under it in the frame's document.
// Where the listeners do run, they handle the click and no such word comes.
const frameClicks = new WeakMap();
let hearingFrameClicks = false;

function onFrameClick(frame, handle) {
  frameClicks.set(frame, handle);
  if (hearingFrameClicks) return;
  hearingFrameClicks = true;
  listen("shell:frame_click", (e) => frameClicked(e.payload)).catch(() => {});
}

function frameClicked(at) {
  if (!at || !Number.isFinite(at.x) || !Number.isFinite(at.y)) return;
  const frame = document.elementFromPoint(at.x, at.y);
  const handle = frame && frameClicks.get(frame);
  const doc = handle && frame.contentDocument;
  if (!doc) return;
  const r = frame.getBoundingClientRect();
  const target = doc.elementFromPoint(at.x - r.left - frame.clientLeft, at.y - r.top - frame.clientTop);
  if (target) handle(target);
}

// How long the frame's scroll position is still watched after the pointer
// and the keyboard have left it (a scroll may still be gliding).
const SCROLL_WATCH_MS = 1000;
// Page time one slice of a render takes at most before the page's other
// work (keys, frames) gets its turn.
const RENDER_SLICE_MS = 8;

// The HTML each block was made from (before sanitising), by block element.
const blockSources = new WeakMap();

/** The rendered Markdown beside the editor, scrolled with it. */
export class MarkdownPreview {
  constructor(frame, openLink) {
    this.frame = frame;
    this.openLink = openLink;
    this.ready = false;
    this.last = null;
    this.shown = 0;  // counts the texts shown
    this.rendering = false;
    this.quietUntil = 0;
    this.onScroll = null;
    // Called with the page's time (ms) a render took, once it is shown.
    this.onRendered = null;
    this.spent = 0;
    this.seenTop = 0;
    this.watching = false;
    this.hovered = false;
    this.watchUntil = 0;
    frame.addEventListener("load", () => this.loaded());
    // The frame's own scroll events are not heard in every engine (see
    // onFrameClick): its position is watched while the pointer or the
    // keyboard is in it, and a little after.
    frame.addEventListener("mouseenter", () => { this.hovered = true; this.watchScroll(); });
    frame.addEventListener("mouseleave", () => { this.hovered = false; this.watchUntil = performance.now() + SCROLL_WATCH_MS; });
    frame.addEventListener("focus", () => this.watchScroll());
    onFrameClick(frame, (target) => this.clicked(target));
    frame.srcdoc = frameDoc(PREVIEW_CSS, '<div id="defile"><main></main></div>');
  }

  loaded() {
    const doc = this.frame.contentDocument;
    this.scroller = doc && doc.getElementById("defile");
    if (!this.scroller) return;
    this.main = this.scroller.querySelector("main");
    this.ready = true;
    doc.addEventListener("click", (e) => {
      if (this.clicked(e.target)) e.preventDefault();
    });
    this.scroller.addEventListener("scroll", () => this.scrolled());
    if (this.last) this.show(...this.last);
  }

  /** A click on `target` in the frame: answers whether the frame's own
   *  handling of it is to be prevented. Links beginning with "#" jump within
   *  the frame; web and mail addresses open outside; others do nothing. */
  clicked(target) {
    const a = target && target.closest && target.closest("a");
    if (!a) return false;
    const href = a.getAttribute("href") || "";
    if (href.startsWith("#")) return false;
    if (/^(https?:|mailto:)/i.test(href)) this.openLink(href);
    return true;
  }

  watchScroll() {
    this.watchUntil = performance.now() + SCROLL_WATCH_MS;
    if (this.watching) return;
    this.watching = true;
    const tick = () => {
      // A frame taken away or hidden (its tab in the background) is left.
      if (!this.frame.isConnected || !this.frame.offsetWidth) { this.watching = false; return; }
      this.scrolled();
      const inside = this.hovered || document.activeElement === this.frame;
      if (inside || performance.now() < this.watchUntil) requestAnimationFrame(tick);
      else this.watching = false;
    };
    requestAnimationFrame(tick);
  }

  /** The scroller's position moved, by its own scroll event or as watched. */
  scrolled() {
    if (!this.ready) return;
    const s = this.scroller;
    if (s.scrollTop === this.seenTop) return;
    this.seenTop = s.scrollTop;
    this.watchUntil = Math.max(this.watchUntil, performance.now() + SCROLL_WATCH_MS);
    if (performance.now() < this.quietUntil || !this.onScroll) return;
    this.onScroll(this.lineAt(s.scrollTop), s.scrollTop + s.clientHeight >= s.scrollHeight - 2);
  }

  /** Renders `text`. The blocks are made off the page's thread and only
   *  those that changed since the last render are sanitised and replaced,
   *  a few at a time: typing never waits for the preview, which catches up
   *  with the newest text. */
  show(text, backend, path, line, atEnd, root) {
    this.last = [text, backend, path, line, atEnd, root];
    if (!this.ready || this.rendering) return;
    this.rendering = true;
    this.render().finally(() => { this.rendering = false; });
  }

  async render() {
    for (;;) {
      const asked = this.last;
      // The page's time this render takes (its slices on the page's thread).
      const { blocks, spent } = await blocksOffThread(asked[0]);
      this.spent = spent;
      // Shown even when a newer text came meanwhile: while keys keep coming
      // faster than the worker makes blocks, the preview still follows.
      if (!(await this.replaceBlocks(blocks, asked, performance.now()))) continue;
      const start = performance.now();
      const [, backend, path, line, atEnd, root] = asked;
      this.scrollToLine(line, atEnd);
      // Images of an earlier text that arrive late move nothing: the newest
      // text's scroll position stays.
      const shown = ++this.shown;
      rewriteImages(this.main, backend, path, root).then(() => {
        if (shown === this.shown) this.scrollToLine(line, atEnd);
      });
      this.spent += performance.now() - start;
      if (this.onRendered) this.onRendered(this.spent);
      if (asked === this.last) return;
    }
  }

  /** Puts `blocks` in place of the blocks shown: those alike at both ends
   *  stay (their lines set anew), the others are made in slices. Answers
   *  false when a newer text came meanwhile (what is shown is then a mix,
   *  which the next render starts from). */
  async replaceBlocks(blocks, asked, from = performance.now()) {
    const main = this.main;
    const doc = main.ownerDocument;
    const old = Array.from(main.children);
    const same = (el, b) => blockSources.get(el) === b[1];
    let head = 0;
    while (head < old.length && head < blocks.length && same(old[head], blocks[head])) head++;
    let tail = 0;
    while (tail < old.length - head && tail < blocks.length - head &&
           same(old[old.length - 1 - tail], blocks[blocks.length - 1 - tail])) tail++;
    const setLine = (el, line) => { if (el.dataset.line !== String(line)) el.dataset.line = line; };
    for (let i = 0; i < head; i++) setLine(old[i], blocks[i][0]);
    for (let k = 1; k <= tail; k++) setLine(old[old.length - k], blocks[blocks.length - k][0]);
    for (let i = head; i < old.length - tail; i++) old[i].remove();
    const before = tail ? old[old.length - tail] : null;
    let sliced = from;
    let until = performance.now() + RENDER_SLICE_MS;
    for (let i = head; i < blocks.length - tail; i++) {
      if (performance.now() >= until) {
        this.spent += performance.now() - sliced;
        await nextTurn();
        if (asked !== this.last) return false;
        sliced = performance.now();
        until = sliced + RENDER_SLICE_MS;
      }
      const el = doc.createElement("div");
      el.className = "blk";
      el.dataset.line = blocks[i][0];
      el.innerHTML = DOMPurify.sanitize(blocks[i][1], PURIFY);
      blockSources.set(el, blocks[i][1]);
      main.insertBefore(el, before);
    }
    this.spent += performance.now() - sliced;
    return true;
  }

  /** Index of the last block for which `atOrBefore(block)` holds (blocks
   *  are in the order of their lines and tops), 0 when none does. */
  lastBlock(atOrBefore) {
    const list = this.main.children;
    let lo = 0, hi = list.length - 1, found = 0;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (atOrBefore(list[mid])) { found = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return found;
  }

  // The block at `i` with its line, the next block's line and its place.
  block(i) {
    const list = this.main.children;
    const el = list[i];
    const line = Number(el.dataset.line);
    const next = i + 1 < list.length ? Number(list[i + 1].dataset.line) : line + 1;
    return { line, next, top: el.offsetTop, h: el.offsetHeight };
  }

  lineAt(offset) {
    if (!this.main || !this.main.children.length) return 1;
    const b = this.block(this.lastBlock((el) => el.offsetTop <= offset));
    const frac = b.h > 0 ? Math.min(1, Math.max(0, (offset - b.top) / b.h)) : 0;
    return b.line + frac * (b.next - b.line);
  }

  scrollToLine(line, atEnd = false) {
    if (!this.ready) return;
    const s = this.scroller;
    if (atEnd) { this.moveTo(s.scrollHeight); return; }
    const list = this.main.children;
    if (!list.length) return;
    if (line < Number(list[0].dataset.line)) { this.moveTo(0); return; }
    const b = this.block(this.lastBlock((el) => Number(el.dataset.line) <= line));
    const frac = Math.min(1, Math.max(0, (line - b.line) / (b.next - b.line)));
    this.moveTo(b.top + frac * b.h);
  }

  // A scroll of the program's own: not reported back.
  moveTo(top) {
    this.quiet();
    this.scroller.scrollTop = top;
    this.seenTop = this.scroller.scrollTop;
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
    onFrameClick(frame, (target) => this.clicked(target));
    frame.srcdoc = frameDoc(SVG_CSS, '<div id="scene"></div><div id="box"></div><div id="err"></div>');
  }

  loaded() {
    const doc = this.frame.contentDocument;
    if (!doc || !doc.getElementById("scene")) return;
    this.doc = doc;
    this.ready = true;
    doc.addEventListener("click", (e) => this.clicked(e.target));
    if (this.last) this.show(...this.last);
  }

  /** A click on `target` in the drawing picks the tag of the element that
   *  has (or lies inside one that has) a tag number. */
  clicked(target) {
    const el = target && target.closest && target.closest("[data-src]");
    if (!el || !this.onPick) return;
    const tag = this.tags[Number(el.getAttribute("data-src"))];
    if (tag) this.onPick(tag.from, tag.to);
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
