// The HTML page preview of an editor tab: the page registered with the core
// under an id and shown in a sandboxed frame from the "pageweb" scheme, with
// its style sheets, scripts and images read from the same site. In the
// "Textes" mode the page's texts are wrapped in editable elements whose edits
// come back to the editor as messages.

import { api } from "../core/core.js";

let counter = 0;

// The longest wait for an emptied frame's load before the next page loads.
const EMPTYING_BOUND_MS = 3000;

/** The preview of one HTML file, shown in `frame`. `racine` gives the site's
 *  root folder when asked. */
export class HtmlPreview {
  constructor(frame, backend, path, racine) {
    this.frame = frame;
    this.backend = backend;
    this.path = path;
    this.racine = racine;
    this.id = `p${++counter}`;
    this.url = "";
    this.onTexte = null;
    this.onFocus = null;
    this.closed = 0;  // counts closings, so that a show answered after one loads nothing
    // While the frame is being emptied: resolves once the empty page has
    // loaded (or after a bound), before which no other page is loaded.
    this.emptying = null;
    frame.setAttribute("sandbox", "allow-scripts allow-forms");
    frame.classList.add("page-web");
    this.onMessage = (e) => this.message(e);
    window.addEventListener("message", this.onMessage);
  }

  /** Registers `html` with the core and loads (or reloads) its address. */
  async show(html) {
    const closed = this.closed;
    const url = await api.pageApercu(this.id, this.backend.id, this.path, this.racine(), html);
    if (closed !== this.closed) return;
    // A page loaded while the frame still commits its empty page can be
    // lost in Chromium (the frame then stays empty): the emptying ends first.
    if (this.emptying) {
      await this.emptying;
      if (closed !== this.closed) return;
    }
    if (url !== this.url) {
      this.url = url;
      this.frame.src = url;
    } else {
      this.frame.src = `${url}?v=${Date.now()}`;
    }
  }

  close() {
    this.closed++;
    // A frame that shows no page yet is left as it is: emptying it would
    // only start a load that the next show would have to wait for.
    if (this.url) {
      this.url = "";
      this.empty();
    }
    api.pageApercuFermer(this.id).catch(() => {});
  }

  /** Loads an empty page ("about:blank" is refused by the window) and keeps
   *  in `emptying` the wait for it to have loaded, bounded for a frame that
   *  never loads (taken out of the document). */
  empty() {
    const frame = this.frame;
    const emptying = new Promise((resolve) => {
      const finish = () => {
        clearTimeout(timer);
        frame.removeEventListener("load", finish);
        resolve();
      };
      const timer = setTimeout(finish, EMPTYING_BOUND_MS);
      frame.addEventListener("load", finish);
    });
    this.emptying = emptying;
    emptying.then(() => {
      if (this.emptying === emptying) this.emptying = null;
    });
    frame.src = "data:text/html,";
  }

  /** The file now lives at `path`: the next `show` registers the preview
   *  afresh there, since its cached files were read from the old place. The
   *  frame keeps its page until then (a sandboxed frame emptied and loaded
   *  again at once may stay empty in Chromium). */
  moved(path) {
    this.path = path;
    api.pageApercuFermer(this.id).catch(() => {});
  }

  dispose() {
    this.close();
    window.removeEventListener("message", this.onMessage);
  }

  message(e) {
    if (!this.frame.contentWindow || e.source !== this.frame.contentWindow) return;
    const d = e.data;
    if (!d || typeof d !== "object" || !Number.isInteger(d.i)) return;
    if (d.tarnel === "texte" && typeof d.t === "string") {
      if (this.onTexte) this.onTexte(d.i, d.t);
    } else if (d.tarnel === "focus") {
      if (this.onFocus) this.onFocus(d.i);
    }
  }
}

// ------------------------------------------------------------ Textes mode

// Elements whose content is not markup: skipped up to their closing tag.
const RAW = new Set(["script", "style", "textarea", "title", "xmp", "noscript", "template", "iframe",
  "noembed", "noframes", "plaintext"]);
// Elements whose texts are not shown as editable text.
const OPAQUE = new Set(["head", "svg", "math", "select", "option", "optgroup", "datalist", "object",
  "canvas", "audio", "video", "picture"]);
const TAG = /^<(\/?)([A-Za-z][A-Za-z0-9_:.-]*)/;

/** The editable texts of an HTML source, in source order: each text run
 *  between two pieces of markup, trimmed, as {from, to} offsets. */
export function findTextSegments(src) {
  const n = src.length;
  const segs = [];
  let depth = 0;
  let run = 0;
  const endRun = (end) => {
    if (depth > 0) return;
    const text = src.slice(run, end);
    const trimmed = text.trim();
    if (!trimmed) return;
    const from = run + (text.length - text.trimStart().length);
    segs.push({ from, to: from + trimmed.length });
  };
  const skipTo = (i, close) => {
    const j = src.indexOf(close, i);
    return j < 0 ? n : j + close.length;
  };
  let i = 0;
  while (i < n) {
    if (src[i] !== "<") { i++; continue; }
    let next = -1;
    if (src.startsWith("<!--", i)) next = skipTo(i + 4, "-->");
    else if (src.startsWith("<?", i)) next = skipTo(i + 2, "?>");
    else if (src.startsWith("<!", i)) next = skipTo(i + 2, ">");
    if (next >= 0) {
      endRun(i);
      i = run = next;
      continue;
    }
    const m = TAG.exec(src.slice(i, i + 80));
    if (!m) { i++; continue; }
    endRun(i);
    let k = i + m[0].length;
    let quote = null;
    for (; k < n; k++) {
      const c = src[k];
      if (quote) { if (c === quote) quote = null; }
      else if (c === '"' || c === "'") quote = c;
      else if (c === ">") break;
    }
    const end = k < n ? k + 1 : n;
    const selfClosing = k < n && src[k - 1] === "/";
    const closing = m[1] === "/";
    const name = m[2].toLowerCase();
    i = run = end;
    if (!closing && RAW.has(name)) {
      const close = new RegExp(`</${name}`, "ig");
      close.lastIndex = end;
      const found = close.exec(src);
      i = run = found ? found.index : n;
    } else if (OPAQUE.has(name)) {
      if (closing) depth = Math.max(0, depth - 1);
      else if (!selfClosing) depth++;
    }
  }
  endRun(n);
  return segs;
}

const TEXTES_STYLE = `<style>
tarnel-t{outline:1px dashed rgba(26,115,232,.45);outline-offset:1px;cursor:text}
tarnel-t:hover{outline-color:rgba(26,115,232,.95)}
tarnel-t:focus{outline:2px solid #1a73e8;background:rgba(26,115,232,.06)}
</style>`;

// Runs inside the previewed page: makes the marked texts editable and posts
// their edits and focus to the editor.
const TEXTES_SCRIPT = `<script>(() => {
const post = (m) => parent.postMessage(m, "*");
const num = (el) => Number(el.getAttribute("data-i"));
const read = (el) => {
  let s = "";
  for (const c of el.childNodes) {
    if (c.nodeType === 3) s += c.data;
    else if (c.nodeType === 1) s += c.nodeName === "BR" ? "\\u2028" : read(c);
  }
  return s;
};
// The browser keeps a line break after the last one typed at the end, only
// to give the caret a line: it shows nothing and is not part of the text.
const texte = (el) => {
  const t = read(el);
  const last = el.lastChild;
  post({ tarnel: "texte", i: num(el), t: last && last.nodeName === "BR" && t.endsWith("\\u2028") ? t.slice(0, -1) : t });
};
const setup = () => {
  for (const el of document.querySelectorAll("tarnel-t")) {
    if (el.isContentEditable) continue;
    el.contentEditable = "true";
    el.spellcheck = true;
    el.addEventListener("input", () => texte(el));
    el.addEventListener("focus", () => post({ tarnel: "focus", i: num(el) }));
    el.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        document.execCommand("insertLineBreak");
        texte(el);
      } else if (e.key === "Escape") {
        e.preventDefault();
        el.blur();
      } else if ((e.ctrlKey || e.metaKey) && ["b", "i", "u"].includes(e.key.toLowerCase())) {
        e.preventDefault();
      }
    });
    el.addEventListener("paste", (e) => {
      e.preventDefault();
      const t = (e.clipboardData ? e.clipboardData.getData("text/plain") : "").replace(/\\r\\n|\\r|\\n/g, " ");
      document.execCommand("insertText", false, t);
    });
    el.addEventListener("drop", (e) => e.preventDefault());
  }
};
document.addEventListener("click", (e) => {
  if (e.target instanceof Element && e.target.closest("tarnel-t")) e.preventDefault();
}, true);
document.addEventListener("submit", (e) => e.preventDefault(), true);
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", setup);
else setup();
})();</` + `script>`;

/** The source with each segment wrapped in a `tarnel-t` element numbered by
 *  "data-i", and the Textes style and script before the last "</body>". */
export function markTextSegments(src, segs) {
  let out = "";
  let at = 0;
  segs.forEach((s, k) => {
    out += `${src.slice(at, s.from)}<tarnel-t data-i="${k}">${src.slice(s.from, s.to)}</tarnel-t>`;
    at = s.to;
  });
  out += src.slice(at);
  const tail = TEXTES_STYLE + TEXTES_SCRIPT;
  const cut = lastBodyClose(out);
  return cut < 0 ? out + tail : out.slice(0, cut) + tail + out.slice(cut);
}

function lastBodyClose(text) {
  const re = /<\/body>/gi;
  let last = -1;
  for (let m = re.exec(text); m; m = re.exec(text)) last = m.index;
  return last;
}

/** The source form of an edited text: "&", "<", ">" escaped, line breaks
 *  (U+2028) as "<br>". */
export function textToHtml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u2028/g, "<br>");
}
