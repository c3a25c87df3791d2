// The preview host of an editor tab (Markdown, SVG and HTML previews beside
// the text, their split bar, render timing and scroll link), its tool buttons
// and its printing.

import { Annotation } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { tr, showStatus, baseName, parentPath, api, errorText, invoke } from "../core/core.js";
import { MarkdownPreview, SvgPreview, printMarkdown } from "./markdown.js";
import { printCode } from "./languages.js";

/** User event of the edits that come back from the HTML preview. */
export const TEXTES_EVENT = "input.texte";
const textesMark = Annotation.define();

/** The HTML page preview and its text operations, provided by the preview
 *  module when it is present: {HtmlPreview, findTextSegments, markTextSegments, textToHtml}. */
export const htmlKit = { HtmlPreview: null, findTextSegments: null, markTextSegments: null, textToHtml: null };

/** Opens an address outside the program. */
export const openLink = (url) => invoke("shell:open_url", { url }).catch(() => {});

const isMd = (p) => /\.(md|markdown)$/i.test(p);
const isSvg = (p) => /\.svg$/i.test(p);
const isHtml = (p) => /\.html?$/i.test(p);

const ICONS = {
  fiche: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.3"><rect x="2.5" y="2" width="11" height="12" rx="1.5"/><path d="M5 5.5h6M5 8h6M5 10.5h4"/></svg>',
  eye: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.3"><path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/></svg>',
  crayon: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.3"><path d="M10.5 2.5l3 3L6 13H3v-3z"/></svg>',
  pdf: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.3"><path d="M4 1.5h5.5L13 5v9.5H4z"/><path d="M9.5 1.5V5H13"/><text x="4.6" y="12.2" font-size="4.2" fill="currentColor" stroke="none" font-family="sans-serif">PDF</text></svg>',
};

function iconButton(cls, icon, tip, label, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.innerHTML = ICONS[icon];
  b.title = tip;
  b.setAttribute("aria-label", label);
  b.addEventListener("click", action);
  return b;
}

/** Creates the preview of a Markdown, SVG or HTML file next to the editor. */
export function setupPreview(tab) {
  const p = tab.path;
  const kind = isHtml(p) ? "html" : isSvg(p) ? "svg" : isMd(p) ? "md" : null;
  if (!kind || (kind === "html" && !htmlKit.HtmlPreview)) return;
  const split = document.createElement("div");
  split.className = "md-split";
  const frame = document.createElement("iframe");
  frame.className = "preview";
  frame.setAttribute("sandbox", "allow-same-origin");
  frame.title = tr(kind === "svg" ? "Aperçu du SVG" : kind === "html" ? "Aperçu de la page" : "Aperçu du Markdown");
  tab.body.append(split, frame);
  tab.split = split;
  tab.frame = frame;
  if (kind === "html") {
    tab.html = new htmlKit.HtmlPreview(frame, tab.backend, p, () => tab.constructor.racineDe(tab.backend, tab.path));
    tab.html.onTexte = (i, text) => textesEdit(tab, i, text);
    tab.html.onFocus = (i) => {
      const seg = tab.textesOn && tab.segments[i];
      if (seg) tab.view.dispatch({ selection: { anchor: seg.from, head: seg.to }, effects: EditorView.scrollIntoView(seg.from, { y: "center" }) });
    };
  } else if (kind === "svg") {
    tab.svg = new SvgPreview(frame);
    tab.svg.onPick = (from, to) => {
      tab.view.dispatch({ selection: { anchor: from, head: to }, effects: EditorView.scrollIntoView(from, { y: "center" }) });
      tab.view.focus();
    };
  } else {
    tab.preview = new MarkdownPreview(frame, openLink);
    tab.preview.onScroll = (line, atEnd) => previewScrolled(tab, line, atEnd);
  }
  wireSplit(tab);
  setPreview(tab, kind !== "html");
}

/** Shows or hides the preview. */
export function setPreview(tab, on) {
  tab.previewOn = on;
  tab.frame.classList.toggle("hidden", !on);
  tab.split.classList.toggle("hidden", !on);
  if (tab.eyeBtn) tab.eyeBtn.classList.toggle("active", on);
  if (on) renderPreview(tab);
  else {
    if (tab.html) tab.html.close();
    tab.textesOn = false;
    if (tab.pencilBtn) tab.pencilBtn.classList.remove("active");
  }
}

export function togglePreview(tab) {
  if (tab.frame) setPreview(tab, !tab.previewOn);
}

/** The folder a Markdown preview may read images from: the workspace root of
 *  the file's back end, or the file's own folder for a file opened alone. */
function previewRoot(tab) {
  return tab.constructor.racineDe(tab.backend, tab.path) || parentPath(tab.path);
}

/** Renders the preview now. */
export function renderPreview(tab) {
  clearTimeout(tab.previewTimer);
  tab.previewTimer = null;
  // A text still coming is previewed once in (the fill's change asks again).
  if (!tab.frame || !tab.previewOn || tab.coming()) return;
  const text = tab.text();
  if (tab.html) {
    let src = text;
    if (tab.textesOn) {
      tab.segments = htmlKit.findTextSegments(text);
      src = htmlKit.markTextSegments(text, tab.segments);
    } else tab.segments = [];
    Promise.resolve(tab.html.show(src)).catch((e) => showStatus(tr("Aperçu impossible : {}", errorText(e)), true));
  } else if (tab.svg) {
    tab.svg.show(text, tab.view.state.selection.main.head);
  } else if (tab.preview) {
    const top = topLine(tab);
    tab.preview.show(text, tab.backend, tab.path, top.line, top.atEnd, previewRoot(tab));
  }
}

/** Renders 150 ms (600 ms for a page) after the last change. */
export function schedulePreview(tab) {
  if (!tab.frame || !tab.previewOn) return;
  clearTimeout(tab.previewTimer);
  tab.previewTimer = setTimeout(() => renderPreview(tab), tab.html ? 600 : 150);
}

export function svgHighlight(tab) {
  if (tab.svg && tab.previewOn) tab.svg.highlight(tab.view.state.selection.main.head);
}

/** After the tab's file was renamed or moved: the HTML preview is registered
 *  again under its new path, so that the site's files are read from where
 *  they are now. */
export function previewRenamed(tab) {
  if (!tab.html || tab.html.path === tab.path) return;
  tab.html.moved(tab.path);
  if (tab.previewOn) renderPreview(tab);
}

export function disposePreview(tab) {
  clearTimeout(tab.previewTimer);
  if (tab.html && tab.html.dispose) tab.html.dispose();
}

// ------------------------------------------------------------- Textes mode

function toggleTextes(tab) {
  tab.textesOn = !tab.textesOn;
  if (tab.pencilBtn) tab.pencilBtn.classList.toggle("active", tab.textesOn);
  if (tab.previewOn) renderPreview(tab); else setPreview(tab, true);
  showStatus(tr(tab.textesOn ? "Mode Textes : cliquez un texte de l'aperçu pour le modifier" : "Mode Textes terminé"));
}

function textesEdit(tab, i, text) {
  const seg = tab.segments[i];
  if (!tab.textesOn || !seg) return;
  const src = htmlKit.textToHtml(text);
  if (tab.view.state.sliceDoc(seg.from, seg.to) === src) return;
  tab.view.dispatch({
    changes: { from: seg.from, to: seg.to, insert: src },
    selection: { anchor: seg.from, head: seg.from + src.length },
    annotations: textesMark.of(true),
    userEvent: TEXTES_EVENT,
    effects: EditorView.scrollIntoView(seg.from, { y: "center" }),
  });
  const delta = src.length - (seg.to - seg.from);
  seg.to = seg.from + src.length;
  for (let k = i + 1; k < tab.segments.length; k++) {
    tab.segments[k].from += delta;
    tab.segments[k].to += delta;
  }
}

// -------------------------------------------------------------- scroll link

function docOffset(view) {
  const s = view.scrollDOM;
  return view.documentTop - s.getBoundingClientRect().top + s.scrollTop;
}

/** The editor's top line with its visible fraction, and whether it is at its end. */
export function topLine(tab) {
  const view = tab.view;
  const s = view.scrollDOM;
  const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - 2;
  const h = s.scrollTop - docOffset(view);
  const block = view.lineBlockAtHeight(Math.max(0, h));
  const frac = block.height > 0 ? Math.min(1, Math.max(0, (h - block.top) / block.height)) : 0;
  return { line: view.state.doc.lineAt(block.from).number + frac, atEnd };
}

export function editorScrolled(tab) {
  if (!tab.preview || !tab.previewOn || performance.now() < tab.quietUntil) return;
  const top = topLine(tab);
  // The editor moved to follow the preview: telling the preview would stop
  // its own scroll where it is (a keyboard scroll glides over several
  // frames), however late the editor's scroll event comes.
  const f = tab.followed;
  if (f && (Math.abs(tab.view.scrollDOM.scrollTop - f.top) <= 1 || (f.atEnd ? top.atEnd : Math.abs(top.line - f.line) < 0.1))) return;
  tab.followed = null;
  tab.preview.scrollToLine(top.line, top.atEnd);
}

function previewScrolled(tab, line, atEnd) {
  if (!tab.previewOn) return;
  const view = tab.view;
  const s = view.scrollDOM;
  tab.quietUntil = performance.now() + 120;
  if (atEnd) {
    s.scrollTop = s.scrollHeight;
  } else {
    const n = Math.min(Math.max(1, Math.floor(line)), view.state.doc.lines);
    const block = view.lineBlockAt(view.state.doc.line(n).from);
    s.scrollTop = docOffset(view) + block.top + (line - n) * block.height;
  }
  // Where the editor went (its scroll may stop short of the place asked).
  tab.followed = { line, atEnd, top: s.scrollTop };
}

// ---------------------------------------------------------------- split bar

function wireSplit(tab) {
  tab.split.addEventListener("mousedown", (e) => {
    e.preventDefault();
    const startW = tab.frame.getBoundingClientRect().width;
    const startX = e.clientX;
    const limit = tab.content.getBoundingClientRect().width - 200;
    document.body.classList.add("dragging");
    const move = (ev) => {
      const w = Math.max(200, Math.min(limit, startW - (ev.clientX - startX)));
      // The frame keeps this width while there is room; a narrower window
      // still takes it from the frame before the editor.
      tab.frame.style.flex = `0 1 ${w}px`;
    };
    const up = () => {
      document.body.classList.remove("dragging");
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      tab.view.requestMeasure();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  });
}

// -------------------------------------------------------------------- tools

export function tabTools(tab) {
  const hasPreview = !!(tab.preview || tab.svg || tab.html);
  if (!hasPreview && !tab.outline) return null;
  if (!tab.toolsEl) {
    const el = document.createElement("div");
    el.className = "tab-tools";
    if (tab.outline && !tab.preview && !tab.svg) {
      tab.sheetBtn = iconButton("ib fiche", "fiche", tr("Fiche de la fonction : variables et appels (⌥⌘O)"), tr("Fiche de la fonction"), () => tab.toggleOutline());
      el.append(tab.sheetBtn);
    }
    if (hasPreview) {
      tab.eyeBtn = iconButton("ib eye", "eye", tr("Aperçu (⇧⌘V)"), tab.frame.title, () => tab.togglePreview());
      el.append(tab.eyeBtn);
    }
    if (tab.html) {
      tab.pencilBtn = iconButton("ib crayon", "crayon", tr("Modifier les textes dans l'aperçu"), tr("Modifier les textes dans l'aperçu"), () => toggleTextes(tab));
      el.append(tab.pencilBtn);
    }
    if (tab.preview) {
      el.append(iconButton("ib", "pdf", tr("Exporter en PDF"), tr("Exporter en PDF"), () =>
        tab.print().catch((e) => showStatus(tr("Export impossible : {}", errorText(e)), true))));
    }
    tab.toolsEl = el;
  }
  if (tab.eyeBtn) tab.eyeBtn.classList.toggle("active", tab.previewOn);
  if (tab.pencilBtn) tab.pencilBtn.classList.toggle("active", tab.textesOn);
  if (tab.sheetBtn) tab.sheetBtn.classList.toggle("active", !!tab.outline.sideOn);
  return tab.toolsEl;
}

// ------------------------------------------------------------------- print

export async function printTab(tab) {
  const name = baseName(tab.path);
  if (tab.preview) {
    await api.printOpen(name.replace(/\.(md|markdown)$/i, ""), await printMarkdown(tab.text(), tab.backend, tab.path, previewRoot(tab)));
    return;
  }
  const title = tab.backend.remote ? `${tab.backend.label} · ${tab.path}` : tab.path;
  await api.printOpen(name, printCode(tab.view.state, title));
}
