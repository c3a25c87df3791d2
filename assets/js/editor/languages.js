// Editor languages, the editor's base configuration, its dark theme and the
// print forms of code, plain text and images.

import { EditorState } from "@codemirror/state";
import {
  EditorView, keymap, lineNumbers, highlightActiveLineGutter, highlightSpecialChars,
  drawSelection, dropCursor, rectangularSelection, crosshairCursor, highlightActiveLine,
} from "@codemirror/view";
import {
  indentOnInput, syntaxHighlighting, defaultHighlightStyle, bracketMatching, foldGutter,
  foldKeymap, HighlightStyle, StreamLanguage, ensureSyntaxTree,
} from "@codemirror/language";
import { history, defaultKeymap, historyKeymap, indentWithTab } from "@codemirror/commands";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { closeBrackets, autocompletion, closeBracketsKeymap, completionKeymap } from "@codemirror/autocomplete";
import { lintKeymap } from "@codemirror/lint";
import { tags as t, classHighlighter, highlightTree } from "@lezer/highlight";
import { dart } from "@codemirror/legacy-modes/mode/clike";
import { swift } from "@codemirror/legacy-modes/mode/swift";
import { shell } from "@codemirror/legacy-modes/mode/shell";
import { extensionOf } from "../core/core.js";

export { extensionOf };

// The grammar packages build their parsers when they are imported, so each is
// imported the first time a file of its language opens, not at start-up.
const GRAMMARS = {
  php: () => import("@codemirror/lang-php").then((m) => m.php),
  javascript: () => import("@codemirror/lang-javascript").then((m) => m.javascript),
  html: () => import("@codemirror/lang-html").then((m) => m.html),
  css: () => import("@codemirror/lang-css").then((m) => m.css),
  json: () => import("@codemirror/lang-json").then((m) => m.json),
  markdown: () => import("@codemirror/lang-markdown").then((m) => m.markdown),
  python: () => import("@codemirror/lang-python").then((m) => m.python),
  sql: () => import("@codemirror/lang-sql").then((m) => m.sql),
  yaml: () => import("@codemirror/lang-yaml").then((m) => m.yaml),
};
const loadedGrammars = new Map();

// `ext()` gives the language's editor extension; a grammar not loaded yet
// (see loadLanguage) gives none.
const grammar = (name, key, make) => ({
  name,
  legacy: false,
  grammar: key,
  ext: () => (loadedGrammars.has(key) ? make(loadedGrammars.get(key)) : []),
});
const entry = (name, ext) => ({ name, ext, legacy: true });

const SHELL = entry("Shell", () => StreamLanguage.define(shell));

const BY_EXT = new Map();
function add(exts, e) { for (const x of exts) BY_EXT.set(x, e); }
add(["php"], grammar("PHP", "php", (f) => f()));
add(["js", "mjs", "cjs"], grammar("JavaScript", "javascript", (f) => f()));
add(["jsx"], grammar("JSX", "javascript", (f) => f({ jsx: true })));
add(["ts"], grammar("TypeScript", "javascript", (f) => f({ typescript: true })));
add(["tsx"], grammar("TSX", "javascript", (f) => f({ typescript: true, jsx: true })));
add(["html", "htm"], grammar("HTML", "html", (f) => f()));
add(["svg"], grammar("SVG", "html", (f) => f()));
add(["css"], grammar("CSS", "css", (f) => f()));
add(["scss"], grammar("SCSS", "css", (f) => f()));
add(["json"], grammar("JSON", "json", (f) => f()));
add(["md"], grammar("Markdown", "markdown", (f) => f()));
add(["py"], grammar("Python", "python", (f) => f()));
add(["sql"], grammar("SQL", "sql", (f) => f()));
add(["yml", "yaml"], grammar("YAML", "yaml", (f) => f()));
add(["dart"], entry("Dart", () => StreamLanguage.define(dart)));
add(["swift"], entry("Swift", () => StreamLanguage.define(swift)));
add(["sh", "zsh", "bash"], SHELL);

/** The language entry of a path with its grammar loaded (null: plain text).
 *  A grammar that cannot be loaded leaves the file as plain text. */
export async function loadLanguage(path) {
  const lang = languageFor(path);
  const key = lang && lang.grammar;
  if (key && !loadedGrammars.has(key)) {
    try {
      loadedGrammars.set(key, await GRAMMARS[key]());
    } catch {
      /* plain text */
    }
  }
  return lang;
}

/** The language entry of a path, or null for plain text. */
export function languageFor(path) {
  const name = path.slice(path.lastIndexOf("/") + 1);
  if (name === ".env" || name.startsWith(".env.")) return SHELL;
  return BY_EXT.get(extensionOf(path)) || null;
}

/** The library's standard set of editing facilities. */
export function basicSetup() {
  return [
    lineNumbers(), highlightActiveLineGutter(), highlightSpecialChars(), history(), foldGutter(),
    drawSelection(), dropCursor(), EditorState.allowMultipleSelections.of(true), indentOnInput(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }), bracketMatching(), closeBrackets(),
    autocompletion(), rectangularSelection(), crosshairCursor(), highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([
      ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap,
      ...completionKeymap, ...lintKeymap,
    ]),
  ];
}

export const editorTheme = EditorView.theme({
  "&": { height: "100%", backgroundColor: "#1b1c1f", color: "#dcdde2", fontSize: "14px" },
  ".cm-scroller": {
    fontFamily: 'var(--mono, Menlo, "DejaVu Sans Mono", "Liberation Mono", monospace)',
    lineHeight: "1.55",
  },
  ".cm-content": { caretColor: "#e9a23b", padding: "10px 0" },
  ".cm-cursor, .cm-dropCursor": { borderLeft: "2px solid #e9a23b" },
  ".cm-gutters": { backgroundColor: "#1b1c1f", color: "#6f7480", border: "none", paddingLeft: "8px" },
  ".cm-activeLineGutter": { backgroundColor: "transparent", color: "#e9a23b" },
  ".cm-activeLine": { backgroundColor: "rgba(233, 162, 59, 0.05)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
    { backgroundColor: "#5e4b26 !important" },
  ".cm-selectionMatch": { backgroundColor: "#3a3a33" },
  ".cm-searchMatch": { backgroundColor: "#5a4520", outline: "1px solid #e9a23b" },
  ".cm-matchingBracket": { backgroundColor: "#3a3c42", outline: "1px solid #6f7480" },
  ".cm-foldPlaceholder": { backgroundColor: "#34363c", border: "none", color: "#a0a2ab" },
  ".cm-panels": { backgroundColor: "#232428", color: "#dcdde2" },
  ".cm-panels input, .cm-panels button": { color: "#dcdde2" },
  ".cm-tooltip": { backgroundColor: "#2a2b30", border: "1px solid #45474e" },
}, { dark: true });

export const highlightStyle = syntaxHighlighting(HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword], color: "#d59bf6" },
  { tag: [t.string, t.special(t.string), t.regexp], color: "#b5d99c" },
  { tag: [t.variableName, t.special(t.variableName)], color: "#8fb8ff" },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.function(t.definition(t.variableName))], color: "#f2c46d" },
  { tag: [t.typeName, t.className, t.namespace, t.definition(t.typeName)], color: "#7fd6c2" },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: "#8a8f99", fontStyle: "italic" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "#f7a072" },
  { tag: t.tagName, color: "#d59bf6" },
  { tag: t.attributeName, color: "#f2c46d" },
  { tag: t.propertyName, color: "#dcdde2" },
  { tag: [t.meta, t.processingInstruction], color: "#d59bf6" },
  { tag: t.heading, color: "#f2c46d", fontWeight: "bold" },
  { tag: t.link, color: "#8fb8ff", textDecoration: "underline" },
  { tag: t.invalid, color: "#ff7b72" },
]));

// ---------------------------------------------------------------- print forms

/** "&", "<" and ">" as entities; quotes stay. */
export function escapeHtml(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

const PRINT_STYLE = `<style>
.code{font:8.5pt/1.45 Menlo,Monaco,monospace}
.code .l{display:flex;white-space:pre-wrap;word-break:break-all;overflow-wrap:anywhere}
.code .n{flex:0 0 4.5em;width:4.5em;text-align:right;padding-right:1em;box-sizing:border-box;color:#999;user-select:none;-webkit-user-select:none}
.code .c{flex:1 1 auto;min-width:0}
.code h1{font:600 10pt -apple-system,BlinkMacSystemFont,"Helvetica Neue",Cantarell,sans-serif;margin:0 0 10pt;padding-bottom:4pt;border-bottom:1px solid #ddd}
.tok-keyword,.tok-operatorKeyword,.tok-modifier{color:#a3157a}
.tok-string,.tok-string2{color:#b3261e}
.tok-number,.tok-bool,.tok-atom{color:#1c00cf}
.tok-comment{color:#5d6c79;font-style:italic}
.tok-typeName,.tok-className,.tok-namespace{color:#0b6e74}
.tok-definition,.tok-propertyName{color:#326d74}
.tok-variableName.tok-definition{color:#0f68a0}
.tok-tagName,.tok-heading{color:#a3157a;font-weight:600}
.tok-attributeName{color:#836c28}
.tok-meta,.tok-processingInstruction{color:#643820}
.tok-link,.tok-url{color:#0e0eff}
.tok-invalid{color:#c00}
</style>`;

function rows(lines, numbered) {
  return lines.map((l, i) =>
    `<div class="l">${numbered ? `<span class="n">${i + 1}</span>` : ""}<span class="c">${l === "" ? " " : l}</span></div>`,
  ).join("");
}

/** Printable HTML of an editor state's document, coloured when it parses in time. */
export function printCode(state, title) {
  const text = state.doc.toString();
  const tree = ensureSyntaxTree(state, state.doc.length, 2000);
  let out = "";
  if (tree) {
    let pos = 0;
    highlightTree(tree, classHighlighter, (from, to, cls) => {
      if (from > pos) out += escapeHtml(text.slice(pos, from));
      // A token may span lines: close and reopen the span around each break.
      const piece = escapeHtml(text.slice(from, to)).split("\n").map((p) => `<span class="${cls}">${p}</span>`);
      out += piece.join("\n");
      pos = to;
    });
    out += escapeHtml(text.slice(pos));
  } else {
    out = escapeHtml(text);
  }
  const lines = out.split("\n").map((l) => (l.replace(/<[^>]*>/g, "") === "" ? "" : l));
  return `${PRINT_STYLE}<div class="code"><h1>${escapeHtml(title)}</h1>${rows(lines, true)}</div>`;
}

/** Printable HTML of plain text: no colours, no line numbers. */
export function printText(text, title) {
  const lines = escapeHtml(text).split("\n");
  return `${PRINT_STYLE}<div class="code"><h1>${escapeHtml(title)}</h1>${rows(lines, false)}</div>`;
}

/** Media type of an image path by its extension. */
export function imageType(path) {
  const ext = extensionOf(path);
  if (ext === "svg") return "image/svg+xml";
  if (ext === "jpg") return "image/jpeg";
  return "image/" + ext;
}

/** Base64 of bytes, turned into text 32,768 bytes at a time. */
export function bytesToBase64(bytes) {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let bin = "";
  for (let i = 0; i < u8.length; i += 32768) {
    bin += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
  }
  return btoa(bin);
}

/** A data address for image bytes. */
export function imageDataUrl(bytes, path) {
  return `data:${imageType(path)};base64,${bytesToBase64(bytes)}`;
}

/** Printable HTML of an image. */
export function printImage(bytes, path) {
  return `${PRINT_STYLE}<img src="${imageDataUrl(bytes, path)}" style="display:block;margin:0 auto;max-width:100%;max-height:250mm">`;
}
