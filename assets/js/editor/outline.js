// Symbol outline of an editor tab: the bar naming the symbol under the cursor,
// the filterable symbol menu, the function sheet and go-to-definition.

import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree, Language } from "@codemirror/language";
import { IterMode, NodeProp } from "@lezer/common";
import { tr } from "../core/core.js";
import { loadLanguage } from "./languages.js";
import { runSteps, whenIdle, SLICE_MS } from "./slices.js";

// Languages without functions or parts to list (an SVG drawing has its preview).
const NO_OUTLINE = new Set(["JSON", "YAML", "SQL", "CSS", "SCSS", "SVG"]);
const CLASS_NODES = new Set(["ClassDeclaration", "ClassDefinition", "InterfaceDeclaration", "TraitDeclaration", "EnumDeclaration"]);
const NAME_NODES = new Set(["Name", "VariableDefinition", "PropertyDefinition", "VariableName", "TypeDefinition"]);
const LANDMARKS = new Set(["head", "body", "header", "nav", "main", "section", "article", "aside", "footer", "form", "table"]);
const HEADINGS = /^(ATXHeading[1-6]|SetextHeading[12])$/;
const ARGLIST = new Set(["ArgList"]);
const NOT_VARS = new Set(["$this", "this", "self", "console", "window", "document", "Math", "JSON"]);

const BADGE = { class: "C", function: "ƒ", method: "m", part: "‹›" };
const LANG_WORD = { php: "PHP", js: "JS", css: "CSS", html: "HTML", py: "Python", md: "Titre", other: "" };
const KIND_WORD = { class: "classe", function: "fonction", method: "méthode", part: "partie" };

// Documents up to this length have their symbols found at once; longer ones
// in slices of idle time, after the text is shown.
const AT_ONCE = 256 * 1024;
// Nodes or lines visited between two points where a search may pause.
const STEP = 500;
// Characters parsed between two builds of the syntax tree.
const PARSE_AHEAD = 32 * 1024;

/** Whether a language entry has an outline. */
export function supports(lang) {
  return !!lang && !NO_OUTLINE.has(lang.name);
}

/** The base code of a language entry. */
export function baseOf(lang) {
  if (!lang || lang.legacy) return "other";
  switch (lang.name) {
    case "PHP": return "php";
    case "JavaScript": case "JSX": case "TypeScript": case "TSX": return "js";
    case "HTML": return "html";
    case "Python": return "py";
    case "Markdown": return "md";
    default: return "other";
  }
}

/** Each of . * + ? ^ $ { } ( ) | [ ] and backslash preceded by a backslash. */
export function escapeRegex(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function symLabel(s, withContainer) {
  const base = s.kind === "function" || s.kind === "method" ? s.name + "()" : s.name.trim();
  return withContainer && s.container ? s.container + " › " + base : base;
}

function isHeading(s) { return s.kind === "part" && s.lang === "md"; }

export function badge(s) {
  const el = document.createElement("span");
  el.className = "sym-badge l-" + s.lang;
  el.textContent = isHeading(s) ? "#" : BADGE[s.kind];
  el.title = [tr(LANG_WORD[s.lang] || ""), tr(KIND_WORD[s.kind])].filter((x) => x).join(" · ");
  return el;
}

// ----------------------------------------------------------- symbol finding

function childNamed(node, names) {
  for (let c = node.firstChild; c; c = c.nextSibling) if (names.has(c.name)) return c;
  return null;
}

function nodeLang(node, base) {
  if (base !== "php" && base !== "html") return base;
  for (let n = node; n; n = n.parent) {
    if (n.name === "Script") return "js";
    if (n.name === "StyleSheet" || n.name === "Style") return "css";
    if (base === "php" && n.name === "Document") return "html";
  }
  return base;
}

/** The document's complete syntax tree, parsed a few milliseconds per step.
 *  The parser builds the tree of what it has read each time it reaches the
 *  end it was given: that end moves on by PARSE_AHEAD characters at a time,
 *  so that no single step builds the tree of megabytes. */
function* fullTree(state) {
  if (!state.field(Language.state, false)) return syntaxTree(state);
  const length = state.doc.length;
  let tree = null;
  for (let upto = Math.min(length, PARSE_AHEAD); ; upto = Math.min(length, upto + PARSE_AHEAD)) {
    while (!(tree = ensureSyntaxTree(state, upto, 5))) yield;
    if (upto === length) return tree;
    yield;
  }
}

/** Visits the nodes of a tree (PHP: the HTML overlay too) whose type `wanted`
 *  accepts, pausing every STEP nodes. */
function* nodeSteps(tree, base, wanted, fn, seen = new Set()) {
  if (seen.has(tree)) return;
  seen.add(tree);
  const c = tree.cursor(IterMode.IncludeAnonymous);
  let n = 0;
  do {
    if (c.type.isAnonymous) continue;
    if (base === "php") {
      const m = c.tree && c.tree.prop(NodeProp.mounted);
      if (m && m.overlay) yield* nodeSteps(m.tree, base, wanted, fn, seen);
    }
    if (wanted(c.type.name)) fn(c.node);
    if (++n % STEP === 0) yield;
  } while (c.next());
}

/** Visits every node of the document's syntax trees (PHP: the HTML overlay too). */
function eachNode(state, base, fn) {
  runSteps((function* () {
    yield* nodeSteps(yield* fullTree(state), base, () => true, fn);
  })());
}

function elementTag(state, node) {
  const open = childNamed(node, new Set(["OpenTag", "SelfClosingTag"]));
  if (!open) return null;
  const tn = childNamed(open, new Set(["TagName"]));
  if (!tn) return null;
  let id = null;
  for (let a = open.firstChild; a; a = a.nextSibling) {
    if (a.name !== "Attribute") continue;
    const an = childNamed(a, new Set(["AttributeName"]));
    if (!an || state.sliceDoc(an.from, an.to).toLowerCase() !== "id") continue;
    const av = childNamed(a, new Set(["AttributeValue", "UnquotedAttributeValue"]));
    if (av) id = state.sliceDoc(av.from, av.to).replace(/^["']|["']$/g, "");
  }
  return { tag: state.sliceDoc(tn.from, tn.to).toLowerCase(), id };
}

const SYMBOL_NODES = new Set([
  ...CLASS_NODES, "MethodDeclaration", "FunctionDeclaration", "FunctionDefinition", "ArrowFunction",
  "FunctionExpression", "PhpOpen", "Element",
]);
const symbolNode = (name) => SYMBOL_NODES.has(name) || HEADINGS.test(name);

function* grammarSymbols(state, base) {
  const raw = [];
  const doc = state.doc;
  const tree = yield* fullTree(state);
  yield* nodeSteps(tree, base, symbolNode, (node) => {
    const n = node.name;
    let kind = null;
    if (CLASS_NODES.has(n)) kind = "class";
    else if (n === "MethodDeclaration") kind = "method";
    else if (n === "FunctionDeclaration" || n === "FunctionDefinition") kind = "function";
    if (kind) {
      const nm = childNamed(node, NAME_NODES);
      if (nm) raw.push({ kind, name: state.sliceDoc(nm.from, nm.to), from: node.from, to: node.to, nameFrom: nm.from, lang: nodeLang(node, base), node });
      return;
    }
    if (n === "ArrowFunction" || n === "FunctionExpression") {
      let p = node.prevSibling;
      while (p && p.name === "Equals") p = p.prevSibling;
      if (p && p.name === "VariableDefinition" && node.parent) {
        const decl = node.parent;
        raw.push({ kind: "function", name: state.sliceDoc(p.from, p.to), from: decl.from, to: decl.to, nameFrom: p.from, lang: nodeLang(node, base), node: decl, fn: node });
      }
      return;
    }
    if (n === "PhpOpen" && base === "php") {
      const close = doc.sliceString(node.to).indexOf("?>");
      const end = close < 0 ? doc.length : node.to + close + 2;
      if (doc.lineAt(end).number - doc.lineAt(node.from).number >= 2) {
        raw.push({ kind: "part", name: "PHP", from: node.from, to: end, nameFrom: node.from, lang: "php", node });
      }
      return;
    }
    if (n === "Element") {
      const t = elementTag(state, node);
      if (!t) return;
      let name = null;
      let lang = "html";
      if (t.tag === "script") { name = "<script>"; lang = "js"; }
      else if (t.tag === "style") { name = "<style>"; lang = "css"; }
      else if (t.id) name = `<${t.tag}#${t.id}>`;
      else if (LANDMARKS.has(t.tag)) name = `<${t.tag}>`;
      if (name) raw.push({ kind: "part", name, from: node.from, to: node.to, nameFrom: node.from, lang, node });
      return;
    }
    if (HEADINGS.test(n)) {
      let text = state.sliceDoc(node.from, node.to);
      if (n.startsWith("Setext")) text = text.replace(/\n[ \t]*[=-]+[ \t]*$/, "");
      else text = text.replace(/^#+\s*/, "");
      raw.push({ kind: "part", name: text.trim(), from: node.from, to: node.to, nameFrom: node.from, lang: "md", node });
    }
  });
  // The walk meets nodes in document order, but for the HTML overlay of PHP.
  if (raw.some((r, i) => i > 0 && r.from < raw[i - 1].from)) {
    raw.forEach((r, i) => { r.order = i; });
    raw.sort((a, b) => a.from - b.from || a.order - b.order);
    yield;
  }
  const stack = [];
  const out = [];
  for (const r of raw) {
    if (out.length % STEP === 0) yield;
    while (stack.length && stack[stack.length - 1].to <= r.from) stack.pop();
    const container = r.kind === "part" || !stack.length ? "" : stack[stack.length - 1].name;
    const kind = r.kind === "function" && container ? "method" : r.kind;
    const s = { kind, name: r.name, container, from: r.from, to: r.to, nameFrom: r.nameFrom, line: doc.lineAt(r.from).number, lang: r.lang, node: r.node, fn: r.fn || null };
    out.push(s);
    if (r.kind === "class") stack.push(s);
  }
  return out;
}

const ANNOT = String.raw`(?:@\w+\s+)*`;
const CLASS_RE = new RegExp(String.raw`^\s*${ANNOT}(?:(?:public|private|fileprivate|internal|open|final|abstract)\s+)*(?:class|struct|enum|protocol|extension|mixin)\s+([A-Za-z_]\w*)`);
const FUNC_RE = new RegExp(String.raw`^\s*${ANNOT}(?:(?:public|private|fileprivate|internal|open|static|final|override|class|mutating)\s+)*func\s+([A-Za-z_]\w*)`);
const CFUNC_RE = /^\s*(?:(?:static|external|factory|const|final)\s+)*(?:[\w<>?,[\]]+\s+)?([A-Za-z_]\w*)\s*(?:<[^>]*>)?\s*\([^;]*\)\s*(?:async\s*)?(?:\{|=>)/;
const NOT_FUNCS = new Set(["if", "for", "while", "switch", "catch", "return", "foreach", "elseif", "function", "new", "print", "echo"]);
const SHELL_RE = /^\s*(?:function\s+([\w-]+)|([A-Za-z_][\w-]*)\s*\(\)\s*\{?)/;

function* legacySymbols(state) {
  const doc = state.doc;
  const out = [];
  let cls = null;
  for (let i = 1; i <= doc.lines; i++) {
    if (i % STEP === 0) yield;
    const line = doc.line(i);
    const text = line.text;
    const indented = /^\s/.test(text);
    if (cls && !indented && text.trim() !== "" && !text.startsWith("}")) cls = null;
    const rec = (kind, name) => {
      const s = { kind, name, container: "", from: line.from, to: 0, nameFrom: line.from + Math.max(0, text.indexOf(name)), line: i, lang: "other", node: null };
      if (kind === "function" && cls && indented) { s.kind = "method"; s.container = cls.name; }
      out.push(s);
      return s;
    };
    let m = CLASS_RE.exec(text);
    if (m) { cls = rec("class", m[1]); continue; }
    m = FUNC_RE.exec(text) || CFUNC_RE.exec(text);
    if (m && !NOT_FUNCS.has(m[1])) { rec("function", m[1]); continue; }
    m = SHELL_RE.exec(text);
    if (m) rec("function", m[1] || m[2]);
  }
  for (let k = 0; k < out.length; k++) out[k].to = k + 1 < out.length ? Math.max(out[k].from, out[k + 1].from - 1) : doc.length;
  return out;
}

/** Steps of finding the symbols of an editor state for a language entry
 *  (a generator that pauses now and then; it returns the symbols). */
export function symbolSteps(state, lang) {
  return lang && lang.legacy ? legacySymbols(state) : grammarSymbols(state, baseOf(lang));
}

/** The symbols of an editor state for a language entry. */
export function findSymbols(state, lang) {
  return runSteps(symbolSteps(state, lang)).value;
}

/** The symbols of a text as a file of that path would show them. */
export async function symbolsOf(text, path) {
  const lang = await loadLanguage(path);
  const state = EditorState.create({ doc: text, extensions: lang ? [lang.ext()] : [] });
  return supports(lang) ? findSymbols(state, lang) : null;
}

/** The innermost non-part symbol holding a position. */
function holderAt(syms, pos) {
  let best = null;
  for (const s of syms) if (s.kind !== "part" && s.from <= pos && pos <= s.to && (!best || s.from >= best.from)) best = s;
  return best;
}

function calledName(state, call) {
  const args = childNamed(call, ARGLIST);
  const text = state.sliceDoc(call.from, args ? args.from : call.to);
  const m = /([A-Za-z_]\w*)\s*$/.exec(text);
  return m ? m[1] : null;
}

/** Parameters, variables, calls and callers of a function symbol. */
export function functionFacts(state, syms, fnSym, base) {
  const facts = { params: [], vars: [], calls: [], callers: [] };
  if (!fnSym.node) {
    const re = new RegExp(String.raw`\b${escapeRegex(fnSym.name)}\s*\(`);
    for (let i = 1; i <= state.doc.lines; i++) {
      if (i === fnSym.line) continue;
      const line = state.doc.line(i);
      if (re.test(line.text)) facts.callers.push({ in: holderAt(syms, line.from), line: i, from: line.from });
    }
    return facts;
  }
  const nameEnd = fnSym.nameFrom + fnSym.name.length;
  const fnNode = fnSym.fn || fnSym.node;
  const plist = childNamed(fnNode, new Set(["ParamList"]));
  const vars = new Map();
  const calls = new Map();
  const cur = fnSym.node.cursor();
  const end = fnSym.node.to;
  const walk = () => {
    do {
      const n = cur.node;
      if (n.name === "CallExpression") {
        const nm = calledName(state, n);
        if (nm && !calls.has(nm)) calls.set(nm, n.from);
      } else if ((n.name === "VariableName" || n.name === "VariableDefinition") && n.from >= nameEnd) {
        const p = n.parent;
        const args = p && p.name === "CallExpression" ? childNamed(p, ARGLIST) : null;
        const callee = !!args && n.to <= args.from;
        const text = state.sliceDoc(n.from, n.to);
        if (!callee && !NOT_VARS.has(text)) {
          if (!vars.has(text)) vars.set(text, []);
          vars.get(text).push({ from: n.from, to: n.to });
          if (plist && n.from >= plist.from && n.to <= plist.to && !facts.params.includes(text)) facts.params.push(text);
        }
      }
    } while (cur.next() && cur.from < end);
  };
  walk();
  facts.vars = Array.from(vars, ([name, ranges]) => ({ name, ranges }));
  facts.calls = Array.from(calls, ([name, from]) => ({ name, from }));
  eachNode(state, base, (n) => {
    if (n.name === "CallExpression" && calledName(state, n) === fnSym.name) {
      facts.callers.push({ in: holderAt(syms, n.from), line: state.doc.lineAt(n.from).number, from: n.from });
    }
  });
  return facts;
}

// ----------------------------------------------------------------- component

export class SymbolOutline {
  /** Set by the shell: (pattern, regex flag, remote flag) opens a project search. */
  static searchProject = null;

  constructor(view, lang, remote) {
    this.view = view;
    this.lang = lang;
    this.remote = remote;
    this.legacy = !!(lang && lang.legacy);
    this.base = baseOf(lang);
    this.syms = [];
    this.stale = true;
    this.found = false;  // symbols found once at least (else the bar says they are being found)
    this.job = null;
    this.waiting = [];
    this.start = Promise.resolve();  // the tab's first paint: no search in the background before
    this.partial = false;  // the document is not whole yet: its symbols are found in the background
    this.timer = null;
    this.sideOn = false;
    this.bar = document.createElement("div");
    this.bar.className = "sym-bar";
    this.bar.title = tr("Fonctions et parties du fichier (⇧⌘O)");
    this.bar.addEventListener("mousedown", (e) => { e.preventDefault(); this.openMenu(); });
    this.side = document.createElement("div");
    this.side.className = "sym-side hidden";
  }

  /** Document or selection changed; the bar follows 200 ms after the last call. */
  changed(docChanged) {
    if (docChanged) {
      this.stale = true;
      this.stopJob();
    }
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.render(), 200);
  }

  /** The symbols as last found. A short document's are found again at once
   *  when stale; a long one's in the background, and until then the last
   *  ones found (none at first) stand. */
  list() {
    if (!this.stale) return this.syms;
    if (this.view.state.doc.length <= AT_ONCE && !this.partial) {
      this.stopJob();
      this.done(findSymbols(this.view.state, this.lang));
    } else {
      this.startJob();
    }
    return this.syms;
  }

  done(syms) {
    this.syms = syms;
    this.stale = false;
    this.found = true;
    const waiting = this.waiting;
    this.waiting = [];
    for (const fn of waiting) fn();
  }

  /** Calls `fn` once the symbols are up to date. */
  whenFound(fn) {
    this.list();
    if (this.stale) this.waiting.push(fn);
    else fn();
  }

  startJob() {
    if (this.job) return;
    const job = { steps: symbolSteps(this.view.state, this.lang), cancel: null };
    this.job = job;
    const slice = () => {
      job.cancel = null;
      const r = runSteps(job.steps, performance.now() + SLICE_MS);
      if (!r.done) {
        job.cancel = whenIdle(slice);
        return;
      }
      this.job = null;
      this.done(r.value);
      this.render();
      if (this.menu) this.menu.refill();
    };
    this.start.then(() => {
      if (this.job === job) job.cancel = whenIdle(slice);
    });
  }

  stopJob() {
    if (this.job?.cancel) this.job.cancel();
    this.job = null;
  }

  cursor() { return this.view.state.selection.main.head; }

  current() { return holderAt(this.list(), this.cursor()); }

  /** Draws the bar from the symbols found; with `now` false, without
   *  finding them first: a document not searched yet is searched in the
   *  background once `start` has resolved, and the bar says so meanwhile. */
  render(now = true) {
    let syms = this.syms;
    if (now) syms = this.list();
    else if (this.stale) this.startJob();
    const pos = this.cursor();
    let shown = holderAt(syms, pos);
    if (!shown) {
      for (const s of syms) if (s.kind === "part" && !isHeading(s) && s.from <= pos && pos <= s.to) shown = s;
    }
    const parts = [];
    if (shown) {
      parts.push(badge(shown));
      const l = document.createElement("span");
      l.className = "sym-label";
      l.textContent = symLabel(shown, true);
      parts.push(l);
    } else {
      const l = document.createElement("span");
      l.className = "sym-label sym-none";
      l.textContent = tr(this.emptyText(syms.length ? "Début du fichier" : "Aucune fonction dans ce fichier"));
      parts.push(l);
    }
    const mark = document.createElement("span");
    mark.className = "sym-caret";
    mark.textContent = "⌄";
    parts.push(mark);
    // The bar is drawn again after each pause in typing, mostly as it
    // stands: putting the same parts in again would make the page lay out
    // and paint the tab anew.
    const kids = this.bar.childNodes;
    if (parts.length !== kids.length || parts.some((p, i) => !p.isEqualNode(kids[i]))) this.bar.replaceChildren(...parts);
    if (this.sideOn) this.renderSide();
  }

  /** What an empty list says: `text`, or that the symbols are being found. */
  emptyText(text) {
    return this.found ? text : "Recherche des fonctions…";
  }

  jump(s, selectName = true) {
    const view = this.view;
    const named = selectName && s.kind !== "part";
    const sel = named
      ? EditorSelection.range(s.nameFrom, Math.min(view.state.doc.length, s.nameFrom + s.name.length))
      : EditorSelection.cursor(s.kind === "part" ? s.from : s.nameFrom);
    view.dispatch({ selection: sel, effects: EditorView.scrollIntoView(sel.head, { y: "center" }) });
    view.focus();
  }

  // ------------------------------------------------------------------ menu

  closeMenu() {
    if (this.menu) {
      this.menu.remove();
      document.removeEventListener("mousedown", this.menuOutside, true);
      this.menu = null;
    }
  }

  openMenu() {
    document.querySelectorAll(".sym-menu").forEach((m) => m.remove());
    this.closeMenu();
    let syms = this.list();
    const menu = document.createElement("div");
    menu.className = "sym-menu";
    const r = this.bar.getBoundingClientRect();
    menu.style.left = r.left + 8 + "px";
    menu.style.top = r.bottom + 2 + "px";
    menu.style.maxHeight = Math.max(200, window.innerHeight - r.bottom - 40) + "px";
    const input = document.createElement("input");
    input.placeholder = tr("Filtrer…");
    input.spellcheck = false;
    const list = document.createElement("div");
    list.className = "sym-rows";
    menu.append(input, list);
    document.body.append(menu);
    this.menu = menu;
    let rows = [];
    let hi = -1;
    const depthOf = (s) => Math.min(4, syms.filter((o) => o !== s && !isHeading(o) && o.from <= s.from && s.to <= o.to).length);
    const paint = () => rows.forEach((row, i) => {
      row.el.classList.toggle("selected", i === hi);
      if (i === hi) row.el.scrollIntoView({ block: "nearest" });
    });
    const fill = () => {
      syms = this.syms;
      const f = input.value.trim().toLowerCase();
      list.replaceChildren();
      rows = [];
      for (const s of syms) {
        if (f && !(s.container + " " + s.name).toLowerCase().includes(f)) continue;
        const el = document.createElement("div");
        el.className = "sym-row k-" + s.kind;
        el.style.paddingLeft = (f ? 8 : 8 + 14 * depthOf(s)) + "px";
        const label = document.createElement("span");
        label.className = "sym-label";
        label.textContent = symLabel(s, !!f);
        const ln = document.createElement("span");
        ln.className = "sym-line";
        ln.textContent = String(s.line);
        el.append(badge(s), label, ln);
        el.addEventListener("mousedown", (e) => { e.preventDefault(); this.closeMenu(); this.jump(s); });
        list.append(el);
        rows.push({ el, s });
      }
      if (!rows.length) {
        const p = document.createElement("div");
        p.className = "sym-empty";
        p.textContent = tr(syms.length ? "Rien ne correspond" : this.emptyText("Aucune fonction dans ce fichier"));
        list.append(p);
        hi = -1;
      } else if (f) hi = 0;
      else {
        const cur = this.current();
        hi = Math.max(0, rows.findIndex((r) => r.s === cur));
      }
      paint();
    };
    input.addEventListener("input", fill);
    input.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (rows.length) hi = Math.max(0, Math.min(rows.length - 1, hi + (e.key === "ArrowDown" ? 1 : -1)));
        paint();
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (hi >= 0 && rows[hi]) { const s = rows[hi].s; this.closeMenu(); this.jump(s); }
      } else if (e.key === "Escape") {
        e.preventDefault();
        this.closeMenu();
        this.view.focus();
      }
    });
    this.menuOutside = (e) => { if (!menu.contains(e.target)) this.closeMenu(); };
    document.addEventListener("mousedown", this.menuOutside, true);
    // Symbols found in the background while the menu is open fill it again.
    menu.refill = fill;
    fill();
    input.focus();
  }

  // ----------------------------------------------------------------- sheet

  toggleSide() {
    this.sideOn = !this.sideOn;
    this.side.classList.toggle("hidden", !this.sideOn);
    if (this.sideOn) this.renderSide();
    this.view.requestMeasure();
  }

  renderSide() {
    const side = this.side;
    side.replaceChildren();
    const h = document.createElement("div");
    h.className = "sym-side-head";
    h.textContent = tr("Fonction");
    side.append(h);
    const note = (text) => { const p = document.createElement("p"); p.className = "sym-note"; p.textContent = text; return p; };
    const cur = this.current();
    if (!this.found) { side.append(note(tr("Recherche des fonctions…"))); return; }
    if (!cur) { side.append(note(tr("Place le curseur dans une fonction pour voir ses variables et ses appels."))); return; }
    if (cur.kind === "class") { side.append(note(tr("Classe {} : place le curseur dans une de ses méthodes.", cur.name))); return; }
    const title = document.createElement("button");
    title.className = "sym-title";
    const tl = document.createElement("span");
    tl.textContent = symLabel(cur, true);
    title.append(badge(cur), tl);
    title.addEventListener("click", () => this.jump(cur));
    side.append(title);
    const facts = functionFacts(this.view.state, this.list(), cur, this.base);
    const section = (label, items, empty) => {
      const sec = document.createElement("div");
      sec.className = "sym-sec";
      const l = document.createElement("div");
      l.className = "sym-sec-label";
      l.textContent = tr(label);
      sec.append(l);
      if (!items.length) sec.append(note(tr(empty)));
      else {
        const chips = document.createElement("div");
        chips.className = "sym-chips";
        chips.append(...items);
        sec.append(chips);
      }
      side.append(sec);
    };
    const chip = (text, tip, action) => {
      const b = document.createElement("button");
      b.className = "sym-chip";
      b.textContent = text;
      if (tip) b.title = tr(tip);
      b.addEventListener("click", action);
      return b;
    };
    if (this.legacy) side.append(note(tr("Dart, Swift et shell : pas d'analyse des variables, seulement les appels par le texte.")));
    else {
      section("Paramètres", facts.params.map((p) => chip(p, null, () => {})), "aucun");
      section("Variables", facts.vars.map((v) => chip(v.name + " ×" + v.ranges.length,
        "Sélectionne toutes ses occurrences dans la fonction : tape pour les renommer d'un coup", () => {
          this.view.dispatch({ selection: EditorSelection.create(v.ranges.map((r) => EditorSelection.range(r.from, r.to))) });
          this.view.focus();
        })), "aucune");
      section("Appelle", facts.calls.map((c) => chip(c.name + "()", "Aller à sa définition", () => this.goToDefinition(c.name))), "rien");
    }
    section("Appelée dans ce fichier", facts.callers.map((c) => {
      const b = chip("", null, () => {
        this.view.dispatch({ selection: EditorSelection.cursor(c.from), effects: EditorView.scrollIntoView(c.from, { y: "center" }) });
        this.view.focus();
      });
      b.className = "sym-caller";
      const a = document.createElement("span");
      a.textContent = c.in ? symLabel(c.in, true) : tr("hors fonction");
      const l = document.createElement("span");
      l.className = "sym-line";
      l.textContent = tr("ligne {}", c.line);
      b.append(a, l);
      return b;
    }), "nulle part");
    const all = document.createElement("button");
    all.className = "sym-all";
    all.textContent = tr("Appels dans tout le projet…");
    all.addEventListener("click", () => this.search(String.raw`\b${escapeRegex(cur.name)}\s*\(`));
    side.append(all);
  }

  search(pattern) {
    if (SymbolOutline.searchProject) SymbolOutline.searchProject(pattern, true, this.remote);
  }

  goToDefinition(name) {
    if (this.stale) {
      this.whenFound(() => this.goToDefinition(name));
      return;
    }
    const s = this.list().find((x) => x.kind !== "part" && x.name === name);
    if (s) { this.jump(s); return; }
    this.search(String.raw`(function|def|func|class|fn)\s+&?${escapeRegex(name)}\b`);
  }

  /** Looks up the word at a position; true when it was taken as a name. */
  definitionAt(pos) {
    const w = this.view.state.wordAt(pos);
    if (!w) return false;
    const word = this.view.state.sliceDoc(w.from, w.to).replace(/^\$/, "");
    if (!/^[A-Za-z_]\w*$/.test(word)) return false;
    this.goToDefinition(word);
    return true;
  }

  dispose() {
    clearTimeout(this.timer);
    this.stopJob();
    this.waiting = [];
    this.closeMenu();
  }
}
