// Editor tabs and the open dispatcher: a code editor on one file of one back
// end, saved under a modification-time guard, with the conflict banner, silent
// reloads on outside changes, read-only extracts of big files and the close
// confirmation. The preview host and the tool buttons live in tab-tools.js.

import { Compartment, EditorState, EditorSelection, Transaction } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { indentWithTab } from "@codemirror/commands";
import { tr, showStatus, baseName, errorText } from "../core/core.js";
import { TabBase } from "../shell/layout.js";
import { languageFor, loadLanguage, basicSetup, editorTheme, highlightStyle } from "./languages.js";
import { SymbolOutline, supports } from "./outline.js";
import { ViewerTab } from "./viewer.js";
import { keepCaretNode } from "./caret-node.js";
import { measureAfterWaitingKeys } from "./keys-waiting.js";
import { afterFrame, afterPaint, earlyLines, firstLines, markOpen, nextTask, nextTurn, textOf } from "./slices.js";
import { fileKind, formatSize } from "../tree/file-actions.js";
import {
  setupPreview, renderPreview, schedulePreview, tabTools, togglePreview, printTab, disposePreview,
  svgHighlight, editorScrolled, previewRenamed, TEXTES_EVENT,
} from "./tab-tools.js";

/** Whether an extract of this file opens at its end (logs and outputs). */
export function opensAtEnd(path) {
  const name = baseName(path);
  return /log/i.test(name) || /\.(out|err)$/i.test(name);
}

/** A new tab for a file of a back end: an editor, an extract or a viewer. */
export async function makeFileTab(backend, path, getLocalRoot) {
  const kind = /\.svg$/i.test(path) ? "text" : fileKind(path);
  if (kind === "text") {
    // Where the answer's text comes in pieces, a long one is shown from its
    // first lines once they have come; the rest follows (see fill). The read
    // starts while the language's grammar loads (its failure is taken below).
    const early = earlyLines(LONG_TEXT);
    const reading = backend.read(path, early.take);
    reading.catch(() => {});
    await loadLanguage(path);
    let file;
    try {
      const first = await Promise.race([reading.then((f) => ({ file: f })), early.ready]);
      if (!first.file) {
        markOpen("text");
        // The editor is made in a task of its own, not in the one that
        // brought the piece.
        await nextTask();
        const rest = reading.then((f) => {
          markOpen("reply");
          return f.content.slice(first.cut);
        });
        return editorTab(backend, path, first.doc, first.value.encoding, first.value.mtime, null, rest);
      }
      file = first.file;
    } catch (e) {
      const msg = errorText(e);
      if (msg.includes("Fichier binaire")) return new ViewerTab(backend, path, "apercu", null, getLocalRoot);
      if (!msg.startsWith("TROP_GROS:")) throw e;
      const part = await backend.readPart(path, opensAtEnd(path));
      return editorTab(backend, path, await documentOf(part.content), part.encoding, 0, part);
    }
    const { doc, rest } = await firstDocumentOf(file.content);
    return editorTab(backend, path, doc, file.encoding, file.mtime, null, rest);
  }
  if (kind === "apercu" || kind === "archive") return new ViewerTab(backend, path, kind, null, getLocalRoot);
  const bytes = await backend.readBytes(path);
  return new ViewerTab(backend, path, kind, bytes, getLocalRoot);
}

/** A new editor tab (the arguments are the constructor's), made in steps
 *  that are not one long block of the page: its editor's state in the
 *  calling task, the editor in a later one, and answered after the next
 *  frame (which takes in the editor's style sheets the first time), for the
 *  caller to place it in a task of its own, whose frame lays it out and
 *  draws it. */
async function editorTab(...args) {
  const tab = new EditorTab(...args);
  await nextTurn();
  tab.build();
  await afterFrame();
  return tab;
}

/** The editor's document of a text just read, made in tasks of its own: the
 *  task that brought the answer ends first, a long text is split in pieces,
 *  and the editor is made in a task after the last piece. */
async function documentOf(content) {
  markOpen("reply");
  await nextTask();
  const doc = await textOf(content);
  markOpen("text");
  if (typeof content === "string" && content.length > LONG_TEXT) await nextTask();
  return doc;
}

/** Characters from which a text is shown before it is all made into lines. */
const LONG_TEXT = 1024 * 1024;

/** The document a tab shows first: a long text's first lines, with the
 *  rest of the text to put after them (`rest`, null when there is none). */
async function firstDocumentOf(content) {
  if (typeof content !== "string" || content.length <= LONG_TEXT) return { doc: await documentOf(content), rest: null };
  markOpen("reply");
  // The editor is made in a task of its own, not in the one that brought
  // the answer.
  await nextTask();
  const first = firstLines(content);
  if (!first) return { doc: await documentOf(content), rest: null };
  markOpen("text");
  return first;
}

export class EditorTab extends TabBase {
  /** The root folder of the site an HTML file belongs to; set by the shell. */
  static racineDe = () => "";

  /** `content` is a text or a document; `rest`, when given, the text that
   *  follows it in the file (or the promise of it, while the answer is still
   *  coming), put after it in the background (see fill). Makes the editor's
   *  state; build() then makes the editor, before anything else uses the
   *  tab. */
  constructor(backend, path, content, encoding, mtime, partial, rest = null) {
    super(backend.remote);
    this.kind = "editor";
    this.backend = backend;
    this.path = path;
    this.encoding = encoding;
    this.mtime = mtime;
    this.partial = partial || null;
    this.scrollToEnd = !!(partial && partial.fin);
    this.lang = languageFor(path);
    this.frame = this.split = this.preview = this.svg = this.html = null;
    this.previewOn = false;
    this.previewTimer = null;
    this.quietUntil = 0;
    this.followed = null;  // where the preview last moved the editor
    this.textesOn = false;
    this.segments = [];
    this.toolsEl = null;
    this.closing = null;
    // The rest of a long text while it comes and is made into lines (see
    // fill). The lines shown take keys meanwhile: what is typed stays where
    // it was typed, the rest goes after the lines shown.
    this.filling = rest === null ? null : { rest };
    // A rest that fails is taken by fill, which starts with the editor.
    if (rest instanceof Promise) rest.catch(() => {});
    this.lock = new Compartment();

    this.banner = document.createElement("div");
    this.banner.className = "banner hidden";
    this.content.classList.add("editor-tab");
    this.content.append(this.banner);
    this.body = document.createElement("div");
    this.body.className = "file-body";
    this.cmHost = document.createElement("div");
    this.cmHost.className = "cm-host";
    this.body.append(this.cmHost);

    this.firstState = this.makeState(content);
    markOpen("state");
  }

  /** Makes the editor of the state made by the constructor, and the rest of
   *  the tab around it. */
  build() {
    const backend = this.backend;
    this.view = new EditorView({ parent: this.cmHost, state: this.firstState });
    keepCaretNode(this.view);
    measureAfterWaitingKeys(this.view);
    this.firstState = null;
    // The first frame that shows the tab, once it is placed in its group
    // (see shown); what the first screen does not need waits for it.
    this.placed = null;
    this.painted = new Promise((resolve) => { this.placed = resolve; })
      .then(() => {
        markOpen("placed");
        return afterPaint();
      })
      .then(() => markOpen("painted"));
    this.filled = this.filling ? this.fill(this.filling) : Promise.resolve();
    this.outline = supports(this.lang) ? new SymbolOutline(this.view, this.lang, backend.remote) : null;
    if (this.outline) {
      // The symbols are searched after the first frame, and after the rest
      // of a long text is in.
      this.outline.start = Promise.all([this.painted, this.filled]);
      this.outline.partial = !!this.filling;
    }
    if (this.outline) {
      this.content.append(this.outline.bar);
      this.body.append(this.outline.side);
    }
    this.content.append(this.body);
    this.saved = this.view.state.doc;
    this.setTitleFromPath();
    if (this.outline) this.outline.render(false);
    if (this.partial) this.showPartBanner();
    else setupPreview(this);
    markOpen("view");
  }

  /** An editor state of a text or of a document (a Text). */
  makeState(content) {
    const exts = [
      basicSetup(),
      keymap.of([indentWithTab]),
      this.lock.of(this.partial ? EditorState.readOnly.of(true) : []),
      editorTheme,
      highlightStyle,
      EditorView.updateListener.of((u) => this.onUpdate(u)),
      EditorView.clickAddsSelectionRange.of((e) => e.altKey),
      EditorView.domEventHandlers({
        mousedown: (e, view) => {
          // Cmd+click, and Ctrl+click where the desktop keeps the Meta key.
          if (e.button !== 0 || !(e.metaKey || e.ctrlKey) || !this.outline) return false;
          const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
          if (pos == null || !this.outline.definitionAt(pos)) return false;
          e.preventDefault();
          return true;
        },
        scroll: () => editorScrolled(this),
      }),
      this.lang ? this.lang.ext() : [],
      /\.svg$/i.test(this.path) ? EditorView.lineWrapping : [],
    ];
    return EditorState.create({ doc: content, extensions: exts });
  }

  setTitleFromPath() {
    const name = baseName(this.path);
    const label = this.partial ? `${name} (${tr("extrait")})` : name;
    const tip = this.backend.remote ? `${this.backend.label} · ${this.path}` : this.path;
    this.setTitle(label, tip);
  }

  onUpdate(u) {
    if (u.docChanged) {
      this.setDirtyMark(this.dirty());
      if (!u.transactions.some((t) => t.isUserEvent(TEXTES_EVENT))) schedulePreview(this);
    } else if (u.selectionSet) {
      svgHighlight(this);
    }
    if (u.docChanged || u.selectionSet) {
      this.host?.statusChanged(this);
      this.outline?.changed(u.docChanged);
    }
  }

  /** Puts the rest of a long text after the first lines shown, made into
   *  lines a piece at a time once they are on screen; not an edit (not
   *  undone; the text saved is the file's whole text, so the tab is
   *  modified only by what the user typed meanwhile, which stays where it
   *  was typed). A reload or a close in between drops it. A rest that does
   *  not come whole (see unreadable) leaves the tab broken. */
  async fill(filling) {
    if (typeof filling.rest !== "string") {
      const coming = filling.rest;
      filling.rest = null;
      let text;
      try {
        text = await coming;
      } catch (e) {
        if (this.filling === filling) this.unreadable(e);
        return;
      }
      if (this.filling !== filling) return;
      filling.rest = text;
    }
    await this.painted;
    const rest = await textOf(filling.rest);
    if (this.filling !== filling) return;
    // The text is all in the editor from this transaction on.
    filling.rest = "";
    if (this.outline) this.outline.partial = false;
    // The file's text as read, before the change that brings it in: the
    // change itself never shows as one of the user's.
    this.saved = this.saved.append(rest);
    this.view.dispatch({
      changes: { from: this.view.state.doc.length, insert: rest },
      annotations: Transaction.addToHistory.of(false),
    });
    this.filling = null;
    this.setDirtyMark(this.dirty());
    markOpen("filled");
  }

  /** The rest of the text did not come whole: the tab, which never held the
   *  file, goes (nothing of it can be saved, not even what was typed into
   *  its first lines) and the status tells why, as for an open that fails. */
  unreadable(e) {
    this.broken = true;
    this.filling = null;
    showStatus(tr("Ouverture impossible : {}", errorText(e)), true);
    if (this.host) this.host.close(this);
    else this.dispose();
  }

  /** Whether the rest of the text is still coming (the tab then shows only
   *  its first lines and text() knows no more). */
  coming() { return !!this.filling && this.filling.rest === null; }

  /** The text as the file holds it once read (lines ended by "\n"), the
   *  part not yet in the editor included (while it is coming, the lines
   *  shown only). */
  text() {
    const shown = this.view.state.doc.toString();
    return this.filling?.rest ? shown + this.filling.rest.split(/\r\n?|\n/).join("\n") : shown;
  }

  /** While the rest of a long text comes, the lines shown against those
   *  of the file. A tab whose text did not come whole has nothing to save. */
  dirty() { return !this.broken && !this.view.state.doc.eq(this.saved); }

  status() {
    const b = this.backend;
    const sel = this.view.state.selection.main.head;
    const line = this.view.state.doc.lineAt(sel);
    const enc = this.encoding === "latin-1" ? "Latin-1" : "UTF-8";
    return {
      where: { remote: b.remote, text: b.remote ? `${b.kind} ${b.label}` : tr("Local") },
      lang: this.lang ? this.lang.name : tr("Texte"),
      enc: this.partial ? `${enc} · ${tr("extrait en lecture seule")}` : enc,
      pos: tr("Ligne {}, col {}", line.number, sel - line.from + 1),
    };
  }

  shown() {
    if (this.placed) {
      this.placed();
      this.placed = null;
    }
    if (this.scrollToEnd) this.moveToEnd();
    this.view.requestMeasure();
    this.view.focus();
    if (this.previewOn) renderPreview(this);
  }

  resized() { this.view.requestMeasure(); }

  takeFocus() { this.view.focus(); }

  tools() { return tabTools(this); }

  canPrint() { return true; }

  async print() {
    await this.filled;
    if (!this.broken) await printTab(this);
  }

  togglePreview() { togglePreview(this); }

  toggleOutline() {
    if (!this.outline || this.preview || this.svg) return;
    this.outline.toggleSide();
    tabTools(this);
  }

  selection() {
    const m = this.view.state.selection.main;
    return this.view.state.sliceDoc(m.from, m.to);
  }

  moveToEnd() {
    this.scrollToEnd = false;
    const end = this.view.state.doc.length;
    this.view.dispatch({ selection: EditorSelection.cursor(end), effects: EditorView.scrollIntoView(end, { y: "end" }) });
  }

  // ---------------------------------------------------------------- banner

  showBanner(text, buttons) {
    this.diskBanner = false;
    const b = this.banner;
    b.replaceChildren();
    const span = document.createElement("span");
    span.textContent = text;
    const spacer = document.createElement("span");
    spacer.className = "spacer";
    b.append(span, spacer);
    for (const [label, action] of buttons) {
      const btn = document.createElement("button");
      btn.type = "button";
      btn.textContent = label;
      btn.addEventListener("click", () => action());
      b.append(btn);
    }
    b.classList.remove("hidden");
  }

  hideBanner() {
    this.banner.classList.add("hidden");
    this.diskBanner = false;
  }

  // ------------------------------------------------------------ save, load

  // One save at a time: a save asked while another runs starts once it has
  // ended, with the modification time that one brought back.
  save(force = false) {
    const run = (this.saving ?? Promise.resolve()).catch(() => {}).then(() => this.saveNow(force));
    this.saving = run;
    return run;
  }

  // True when the file on disk holds the text as it stands now.
  async saveNow(force) {
    if (this.partial) {
      showStatus(tr("Extrait en lecture seule : il ne peut pas être enregistré."), true);
      return false;
    }
    await this.filled;
    if (this.broken) return false;
    const doc = this.view.state.doc;
    try {
      const written = await this.backend.write(this.path, doc.toString(), this.encoding, force ? null : this.mtime);
      // A save that leaves something to tell (an old copy the server kept)
      // answers it beside the time.
      const note = written !== null && typeof written === "object" ? written.note : null;
      this.mtime = note ? written.mtime : written;
      this.saved = doc;
      this.hideBanner();
      // Text typed while the save ran is not on disk: the tab stays unsaved.
      const changed = this.dirty();
      this.setDirtyMark(changed);
      if (changed) return false;
      const name = baseName(this.path);
      if (note) showStatus(note, true);
      else showStatus(this.backend.remote ? tr("Enregistré sur {} · {}", this.backend.label, name) : tr("Enregistré · {}", name));
      return true;
    } catch (e) {
      const msg = errorText(e);
      if (msg === "CONFLIT") {
        this.showBanner(tr("« {} » a été modifié ailleurs depuis son ouverture.", baseName(this.path)), [
          [tr("Écraser avec ma version"), () => this.save(true)],
          [tr("Recharger"), () => this.reload()],
        ]);
        this.diskBanner = true;
      } else {
        showStatus(tr("Enregistrement impossible : {}", msg), true);
      }
      return false;
    }
  }

  async reload() {
    if (this.partial) { await this.loadPart(this.partial.fin); return; }
    const file = await this.backend.read(this.path);
    const doc = await textOf(file.content);
    this.filling = null;
    if (this.outline) this.outline.partial = false;
    this.view.setState(this.makeState(doc));
    this.saved = this.view.state.doc;
    this.mtime = file.mtime;
    this.encoding = file.encoding;
    this.setDirtyMark(false);
    this.hideBanner();
    if (this.previewOn) renderPreview(this);
    this.outline?.changed(true);
    this.host?.statusChanged(this);
  }

  async diskChanged() {
    if (this.partial) return;
    await this.filled;
    if (this.broken) return;
    let file;
    try { file = await this.backend.read(this.path); } catch { return; }
    if (file.mtime === this.mtime) return;
    if (file.content === this.saved.toString()) { this.mtime = file.mtime; return; }
    if (this.dirty()) {
      // A banner about the text on disk is up already (a change seen before,
      // an assistant's write, which the folder watcher sees too, or a save's
      // conflict): it stays with its choices, which take the newest text.
      // The watcher may report one change in two batches, or one after the
      // save that met it.
      if (this.diskBanner && !this.banner.classList.contains("hidden")) return;
      this.showBanner(tr("« {} » a été modifié sur le disque.", baseName(this.path)), [
        [tr("Recharger (perdre mes modifications)"), () => this.reload()],
        [tr("Garder ma version"), () => this.hideBanner()],
      ]);
      this.diskBanner = true;
      return;
    }
    const head = this.view.state.selection.main.head;
    this.view.dispatch({
      changes: { from: 0, to: this.view.state.doc.length, insert: file.content },
      selection: EditorSelection.cursor(Math.min(head, file.content.length)),
    });
    this.saved = this.view.state.doc;
    this.mtime = file.mtime;
    this.encoding = file.encoding;
    this.setDirtyMark(false);
    if (this.previewOn) renderPreview(this);
    this.host?.statusChanged(this);
  }

  externalChange() {
    if (!this.dirty()) { this.reload().catch(() => {}); return; }
    this.showBanner(tr("« {} » vient d'être modifié par Claude.", baseName(this.path)), [
      [tr("Recharger (perdre mes modifications)"), () => this.reload()],
      [tr("Garder ma version"), () => this.hideBanner()],
    ]);
    this.diskBanner = true;
  }

  renamed(from, to) {
    if (this.path === from || this.path.startsWith(from + "/")) {
      this.path = to + this.path.slice(from.length);
      this.setTitleFromPath();
      previewRenamed(this);
    }
  }

  reveal(line, text, regex = false) {
    if (this.partial && this.partial.fin) return;
    if (this.filling) {
      this.filled.then(() => {
        if (!this.broken) this.reveal(line, text, regex);
      });
      return;
    }
    const doc = this.view.state.doc;
    const n = Math.min(Math.max(1, line | 0), doc.lines);
    const l = doc.line(n);
    let sel = EditorSelection.cursor(l.from);
    if (text) {
      try {
        const src = regex ? text : text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
        const re = new RegExp(src, text === text.toLowerCase() ? "i" : "");
        const m = re.exec(l.text);
        if (m) sel = EditorSelection.range(l.from + m.index, l.from + m.index + m[0].length);
      } catch { /* an invalid expression leaves the line start */ }
    }
    this.view.dispatch({ selection: sel, effects: EditorView.scrollIntoView(sel.from, { y: "center" }) });
    this.view.focus();
  }

  confirmClose() {
    if (!this.dirty()) return Promise.resolve(true);
    this.host?.activate(this);
    return new Promise((resolve) => {
      // Escape, in this tab or with the focus nowhere, answers Cancel
      // (unless a dialog above takes it).
      let shown = null;
      const onKey = (e) => {
        if (this.banner.classList.contains("hidden") || this.banner.firstChild !== shown) {
          // Another banner took its place: this question is no longer asked.
          window.removeEventListener("keydown", onKey, true);
          return;
        }
        if (e.key !== "Escape" || e.defaultPrevented || document.querySelector(".overlay")) return;
        const t = e.target;
        if (t !== document.body && t !== document.documentElement && !this.content.contains(t)) return;
        e.preventDefault();
        e.stopPropagation();
        cancel();
      };
      const done = (answer) => {
        window.removeEventListener("keydown", onKey, true);
        resolve(answer);
      };
      const cancel = () => { this.hideBanner(); done(false); };
      window.addEventListener("keydown", onKey, true);
      this.showBanner(tr("« {} » n'est pas enregistré.", baseName(this.path)), [
        [tr("Enregistrer et fermer"), async () => done(await this.save())],
        [tr("Fermer sans enregistrer"), () => done(true)],
        [tr("Annuler"), cancel],
      ]);
      shown = this.banner.firstChild;
    });
  }

  dispose() {
    this.filling = null;
    disposePreview(this);
    this.outline?.dispose();
    this.view.destroy();
  }

  // --------------------------------------------------------------- extracts

  showPartBanner() {
    const p = this.partial;
    const size = p.size == null ? tr("plus de 20 Mo") : formatSize(p.size);
    this.showBanner(tr("Fichier trop gros pour l'éditeur ({}) : {} seulement, en lecture seule.", size, tr(p.fin ? "la fin" : "le début")), [
      [tr(p.fin ? "Voir le début" : "Voir la fin"), () => this.loadPart(!p.fin)],
      [tr("Recharger"), () => this.loadPart(p.fin)],
    ]);
  }

  async loadPart(fin) {
    let part;
    try {
      part = await this.backend.readPart(this.path, fin);
    } catch (e) {
      showStatus(tr("Lecture impossible : {}", errorText(e)), true);
      return;
    }
    const doc = await textOf(part.content);
    this.partial = part;
    this.encoding = part.encoding;
    this.view.setState(this.makeState(doc));
    this.saved = this.view.state.doc;
    if (fin) this.moveToEnd();
    this.showPartBanner();
    this.outline?.changed(true);
    this.host?.statusChanged(this);
  }
}
