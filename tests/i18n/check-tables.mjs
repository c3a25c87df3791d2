// Checks the page's translation tables (assets/js/i18n/) against the French key
// list, and the texts of the page and of the core against the tables.
//
// Run with: node --test tests/i18n/check-tables.mjs
//
// Failures: a table whose keys differ from the French list (missing, extra or
// out of order), a translation whose "{}" count differs from its key, a
// German "ß", broken typography (quotes, spaces before ":" or "?", leading or
// trailing spaces, shortcut symbols), a key left untranslated where it needs a
// translation, a shown text that names another make's computer, a text taking
// a count without its singular and plural forms, a text of the page that no
// table holds, a French text of the core that is neither a key nor a piece of
// one, and a menu text of the core missing in a language.
// Reports only (diagnostics, no failure): legit identical rows.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isFrenchSentence } from './french.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const I18N = path.join(ROOT, 'assets', 'js', 'i18n');

// The tables the page ships, by language code.
const LANGS = ['en', 'de', 'it'];

// Keys that keep their French form in a language: names, abbreviations and
// words spelled the same. Anything else left identical is a missing translation.
const IDENTICAL_OK = {
  en: ['Assistants', 'Assistants…', 'Port', 'Applications', 'Local', 'Local · {}', 'local', 'Image', 'Archive',
    'Variables', 'Terminal', 'Tarnel', 'Clients', '{} clients', 'PDF', 'Type', 'Date'],
  de: ['Port', 'Terminal', 'Tarnel', 'Clients', 'PDF', '«{}»'],
  it: ['Tarnel', 'PDF', 'classe', '«{}»'],
};

// Texts the page passes to the translation functions that have no row in the
// tables because every language writes them alike. Every other text the page
// shows needs a row. Keep this list short and explained.
const KNOWN_UNLISTED = new Set([
  // Counts of clients by protocol: a number and the protocol's name.
  '{} SFTP', '{} FTP',
]);

// Symbols that a translation keeps exactly as its key has them: keyboard
// shortcuts (shown in each language's words by the translation engine),
// arrows and separators.
const KEPT_TOKENS = /[⌘⌥⇧⌃→←⇄›•·…×]/gu;

// Words no shown text may hold: the computer is "this computer" here.
const OTHER_MAKE = /\bMac\b|\bmacOS\b|\bDock\b/u;

// Texts taking a count, besides the keys marked "(s)": their shown text holds
// a singular and a plural form, "singular|plural", in every language (French
// through fr.js). Keys only ever shown for two or more (a selection of several
// items) are not listed.
const COUNTED = ['{} octets', '{} éléments', '{} clients', '{} locaux', '{} fichiers', '{} occurrences',
  'Miroir de {} : {} fichiers copiés…', '… {} octets non affichés'];
const isCounted = (key) => key.includes('(s)') || COUNTED.includes(key);
// Leftover plural marks: "fichier(s)", "Datei(en)", "file(s)".
const PLURAL_MARK = /\p{L}\((?:s|e|en|n|i|es)\)/u;

function importModule(file) {
  const src = fs.readFileSync(file, 'utf8');
  return import('data:text/javascript;charset=utf-8,' + encodeURIComponent(src));
}

const placeholders = (s) => s.split('{}').length - 1;
const forms = (s) => s.split('|');
const edgeSpace = (s) => [s.match(/^\s*/)[0], s.match(/\s*$/)[0]];
const tokens = (s) => (s.match(KEPT_TOKENS) || []).join(' ');
const show = (s) => JSON.stringify(s);

const keysModule = await importModule(path.join(I18N, 'keys.js'));
const KEYS = keysModule.default;
const FR_TABLE = (await importModule(path.join(I18N, 'fr.js'))).default;
const FR_SHOWN = new Map(FR_TABLE);

test('French key list', () => {
  assert.ok(Array.isArray(KEYS), 'keys.js exports an array');
  assert.equal(KEYS.length, 692, 'number of keys');
  const seen = new Set();
  for (const k of KEYS) {
    assert.equal(typeof k, 'string');
    assert.ok(k.trim() !== '', 'empty key');
    assert.ok(!seen.has(k), `duplicate key ${show(k)}`);
    seen.add(k);
    assert.ok(!k.includes('...'), `key ${show(k)} uses "..." instead of "…"`);
    assert.ok(!/[\u00a0\u202f]/.test(k), `key ${show(k)} holds a non-breaking space`);
  }
  assert.ok(KEYS.includes(keysModule.CLIENT_NAME_EXAMPLE));
  assert.ok(KEYS.includes(keysModule.CLIENT_HOST_EXAMPLE));
});

// Faults of the count forms of a shown text and of the words it must not hold.
function countFaults(key, value) {
  const faults = [];
  const list = forms(value);
  if (list.length > 2) faults.push(`${list.length} forms (singular|plural)`);
  if (isCounted(key) && list.length !== 2) faults.push('takes a count: needs "singular|plural"');
  for (const f of list) {
    if (f.trim() === '') faults.push('empty form');
    if (list.length > 1 && placeholders(f) !== placeholders(key)) {
      faults.push(`form ${show(f)}: ${placeholders(f)} "{}" for ${placeholders(key)} in the key`);
    }
    if (list.length > 1 && PLURAL_MARK.test(f)) faults.push(`form ${show(f)} keeps a plural mark`);
  }
  if (OTHER_MAKE.test(value)) faults.push('names another make\'s computer');
  return faults;
}

// Faults of every shown text against its key, French included: edge and
// double spaces, form by form, and the symbols kept from `shown`, what French
// shows for the key (none to compare for French itself).
function layoutFaults(key, value, shown = null) {
  const faults = [];
  for (const f of forms(value)) {
    const [kl, kt] = edgeSpace(key);
    const [vl, vt] = edgeSpace(f);
    if (kl !== vl || kt !== vt) faults.push('leading or trailing spaces differ from the key');
    if ((key.match(/ {2}/g) || []).length !== (f.match(/ {2}/g) || []).length) {
      faults.push('double spaces differ from the key');
    }
    if (shown !== null && tokens(shown) !== tokens(f)) {
      faults.push(`symbols ${show(tokens(f))}, French shows ${show(tokens(shown))}`);
    }
  }
  if (value.includes('...')) faults.push('"..." instead of "…"');
  return faults;
}

function typography(lang, key, value) {
  const faults = countFaults(key, value);
  if (value.trim() === '') faults.push('empty translation');
  if (forms(value).length === 1 && placeholders(value) !== placeholders(key)) {
    faults.push(`${placeholders(value)} "{}" for ${placeholders(key)} in the key`);
  }
  faults.push(...layoutFaults(key, value, forms(FR_SHOWN.get(key) ?? key)[0]));
  if (/[\u00a0\u202f]/.test(value)) faults.push('non-breaking space');
  // Straight double quotes only in code samples the key holds too.
  if ((value.match(/"/g) || []).length > (key.match(/"/g) || []).length) faults.push('straight double quote');
  if (/ [:?!;]/.test(value)) faults.push('space before punctuation');
  if (lang === 'en') {
    if (/[«»]/.test(value)) faults.push('« » in English (use “ ”)');
  } else {
    if (/[“”]/.test(value)) faults.push('“ ” (use « »)');
    if (/« | »/.test(value)) faults.push('space inside « »');
  }
  if (lang === 'de' && value.includes('ß')) faults.push('"ß" (Swiss spelling uses "ss")');
  return faults;
}

for (const lang of LANGS) {
  test(`table ${lang}`, async (t) => {
    const table = (await importModule(path.join(I18N, `${lang}.js`))).default;
    assert.ok(Array.isArray(table), `${lang}.js exports an array`);
    for (const [i, row] of table.entries()) {
      assert.ok(Array.isArray(row) && row.length === 2 && row.every((s) => typeof s === 'string'),
        `${lang}.js row ${i} is not a [key, translation] pair of texts`);
    }
    const keys = table.map(([k]) => k);
    const missing = KEYS.filter((k) => !keys.includes(k));
    const extra = keys.filter((k) => !KEYS.includes(k));
    assert.deepEqual({ missing, extra }, { missing: [], extra: [] }, `${lang}.js keys differ from keys.js`);
    const firstOff = keys.findIndex((k, i) => k !== KEYS[i]);
    assert.equal(firstOff, -1, `${lang}.js row ${firstOff} is ${show(keys[firstOff])}, expected ${show(KEYS[firstOff])}`);
    assert.equal(keys.length, KEYS.length, `${lang}.js holds a key twice`);

    const faults = [];
    const identicalOk = new Set(IDENTICAL_OK[lang] || []);
    for (const [key, value] of table) {
      for (const f of typography(lang, key, value)) faults.push(`${show(key)} → ${show(value)}: ${f}`);
      if (key === value) {
        if (identicalOk.has(key)) t.diagnostic(`${lang}: identical on purpose: ${show(key)}`);
        else faults.push(`${show(key)} is not translated`);
      }
    }
    assert.deepEqual(faults, [], `${lang}.js: ${faults.length} fault(s)`);
  });
}

// French shows its keys, except the rows of fr.js: those texts that name
// another make's computer or take a count must have one.
test('table fr (what French shows apart from its keys)', async () => {
  const table = FR_TABLE;
  assert.ok(Array.isArray(table), 'fr.js exports an array');
  const keys = table.map(([k]) => k);
  const order = keys.map((k) => KEYS.indexOf(k));
  assert.deepEqual(keys.filter((k, i) => order[i] < 0), [], 'fr.js keys missing from keys.js');
  assert.ok(order.every((at, i) => i === 0 || at > order[i - 1]), 'fr.js rows follow the order of keys.js, once each');
  const faults = [];
  for (const [key, value] of table) {
    for (const f of [...countFaults(key, value), ...layoutFaults(key, value)]) faults.push(`${show(key)} → ${show(value)}: ${f}`);
    if (key === value) faults.push(`${show(key)} shown as its key: no row needed`);
  }
  for (const key of KEYS) {
    if (keys.includes(key)) continue;
    for (const f of countFaults(key, key)) faults.push(`${show(key)} has no row: ${f}`);
  }
  assert.deepEqual(faults, [], `fr.js: ${faults.length} fault(s)`);
});

// ---- Texts the page shows -------------------------------------------------

function listJs(dir) {
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (p === I18N || e.name === 'vendor' || e.name === 'node_modules') continue;
      out.push(...listJs(p));
    } else if (e.name.endsWith('.js') && !e.name.endsWith('.min.js')) {
      out.push(p);
    }
  }
  return out;
}

// Reads the JavaScript string literal that starts at src[i] (a quote or a
// backtick): {value, end} with end the index after its closing quote; value is
// null for a template with substitutions.
function readLiteral(src, i) {
  const q = src[i];
  let out = '';
  let plain = true;
  for (let j = i + 1; j < src.length; j++) {
    const c = src[j];
    if (c === q) return { value: plain ? out : null, end: j + 1 };
    if (q === '`' && c === '$' && src[j + 1] === '{') {
      plain = false;
      let depth = 0;
      for (j += 1; j < src.length; j++) {
        if (src[j] === '{') depth++;
        else if (src[j] === '}' && --depth === 0) break;
      }
      continue;
    }
    if (c === '\n' && q !== '`') return { value: null, end: j };
    if (c !== '\\') { out += c; continue; }
    const n = src[++j];
    const simple = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' };
    if (n in simple) out += simple[n];
    else if (n === 'x') { out += String.fromCharCode(parseInt(src.substr(j + 1, 2), 16)); j += 2; }
    else if (n === 'u' && src[j + 1] === '{') {
      const close = src.indexOf('}', j);
      out += String.fromCodePoint(parseInt(src.slice(j + 2, close), 16));
      j = close;
    } else if (n === 'u') { out += String.fromCharCode(parseInt(src.substr(j + 1, 4), 16)); j += 4; }
    else if (n === '\n') { /* line continuation */ }
    else out += n;
  }
  return { value: null, end: src.length };
}

// Texts that reach tr(...) and trText(...) (or the calls named by `callee`)
// as literals: every string literal
// of the first argument that holds a letter (so both branches of a
// conditional count), except operands of comparisons and object keys.
// Templates with substitutions are listed apart: they can never be keys.
export function translatedLiterals(src, callee = 'tr|trText') {
  const texts = [];
  const templates = [];
  const call = new RegExp(`(?<![\\w$])(?:${callee})\\s*\\(`, 'g');
  let m;
  while ((m = call.exec(src))) {
    const stack = [];
    for (let j = m.index + m[0].length; j < src.length; j++) {
      const c = src[j];
      if (c === '"' || c === "'" || c === '`') {
        const { value, end } = readLiteral(src, j);
        const before = src.slice(Math.max(0, j - 4), j);
        const after = src.slice(end, end + 4);
        const compared = /[=!]==?\s*$/.test(before) || /^\s*[=!]=/.test(after);
        const objectKey = stack[stack.length - 1] === '{' && /^\s*:/.test(after);
        if (value === null) templates.push(src.slice(j, end));
        else if (!compared && !objectKey && /\p{L}/u.test(value)) texts.push(value);
        j = end - 1;
      } else if (c === '(' || c === '[' || c === '{') {
        stack.push(c);
      } else if (c === ')' || c === ']' || c === '}') {
        if (stack.length === 0) break;
        stack.pop();
      } else if (c === ',' && stack.length === 0) {
        break;
      }
    }
  }
  return { texts, templates };
}

function decodeEntities(s) {
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
  return s.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (all, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return named[e] ?? all;
  });
}

// Texts of markup that the page translates at start-up: text nodes holding a
// letter (trimmed) and the title, aria-label and placeholder attributes.
export function markupTexts(html) {
  const body = html
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '');
  const found = [];
  const tag = /<[^>]*>/g;
  let last = 0;
  let m;
  const text = (s) => {
    const v = decodeEntities(s).trim();
    if (/\p{L}/u.test(v)) found.push(v);
  };
  while ((m = tag.exec(body))) {
    text(body.slice(last, m.index));
    last = tag.lastIndex;
    const attr = /\s(title|aria-label|placeholder)\s*=\s*(?:"([^"]*)"|'([^']*)')/gi;
    let a;
    while ((a = attr.exec(m[0]))) {
      const v = decodeEntities(a[2] ?? a[3]);
      if (v !== '') found.push(v);
    }
  }
  text(body.slice(last));
  return found;
}

test('page texts are keys of the tables', (t) => {
  const sources = [];
  for (const name of ['index.html', 'print.html']) {
    const p = path.join(ROOT, name);
    if (fs.existsSync(p)) sources.push({ file: name, texts: markupTexts(fs.readFileSync(p, 'utf8')) });
  }
  for (const p of listJs(path.join(ROOT, 'assets', 'js'))) {
    const { texts, templates } = translatedLiterals(fs.readFileSync(p, 'utf8'));
    for (const tpl of templates) t.diagnostic(`${path.relative(ROOT, p)}: template passed to tr: ${tpl}`);
    sources.push({ file: path.relative(ROOT, p), texts });
  }
  if (sources.length === 0) t.diagnostic('no page files yet');
  const keys = new Set(KEYS);
  const failing = [];
  for (const { file, texts } of sources) {
    for (const text of new Set(texts)) {
      if (keys.has(text) || KNOWN_UNLISTED.has(text)) continue;
      failing.push(`${file}: ${show(text)}`);
    }
  }
  assert.deepEqual(failing, [], 'texts of the page missing from the tables');
  for (const text of KNOWN_UNLISTED) {
    assert.ok(!keys.has(text) && !isFrenchSentence(text), `${show(text)} needs no place in KNOWN_UNLISTED`);
  }
});

// The faults of a panel file the page reports (assets/js/panels/format.js),
// as "{}" keys: the literals pushed onto its fault lists, with each
// substitution of a template written "{}".
export function panelFaults(src) {
  const out = [];
  const push = /\b(?:faults|fautes)\.push\(\s*(`(?:[^`\\]|\\.)*`|"(?:[^"\\]|\\.)*")/g;
  let m;
  while ((m = push.exec(src))) {
    const lit = m[1];
    if (lit[0] === '"') out.push(JSON.parse(lit));
    else out.push(lit.slice(1, -1).replace(/\$\{[^}]*\}/g, '{}').replace(/\\(.)/g, '$1'));
  }
  return out;
}

test('panel file faults are keys of the tables', () => {
  const faults = panelFaults(fs.readFileSync(path.join(ROOT, 'assets', 'js', 'panels', 'format.js'), 'utf8'));
  assert.ok(faults.includes('{} : « titre » manque.') && faults.includes('« env » doit être un objet { "NOM": "valeur" }.'),
    'faults read');
  const keys = new Set(KEYS);
  assert.deepEqual(faults.filter((f) => !keys.has(f)), [], 'panel faults missing from the tables');
});

function listSources(dir) {
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listSources(p));
    else if (/\.(cpp|hpp|h)$/.test(e.name)) out.push(p);
  }
  return out;
}

// The core's texts reach the page as French messages (errors, statuses),
// which the status line and the dialogs translate through the tables. Every
// French text of the core must be a key, or a literal piece of a key that
// holds "{}" (a text the core formats around a name, a number or a wrapped
// error), unless it never reaches the page:
// - whole files: the menu and dialog rows (checked below in four languages),
//   the test build's hooks, and the assistant server's texts (they answer
//   assistants, in the assistants' own protocol, never the page);
// - names (no space: settings keys, placeholders, tool names);
// - lines written to standard error (the program's log);
// - shell commands the core runs;
// - the texts listed in CORE_UNSHOWN, each with its reason.
const CORE_UNSHOWN_FILES = new Set(['src/langue/menu.cpp', 'src/langue/langue.cpp', 'src/shell/test_hooks.cpp', 'src/mcp/catalogue.cpp',
  'src/mcp/tools.cpp', 'src/mcp/hookup.cpp', 'src/mcp/server.cpp', 'src/mcp/arguments.cpp']);
const CORE_UNSHOWN = new Map([
  // Faults of the program itself, raised while the core's tables are built at
  // start-up, before any page exists.
  ['type d\'argument inconnu : ', 'command table built at start-up'],
  ['commande déjà déclarée : ', 'command table built at start-up'],
  ['file d\'attente d\'une commande hors du pool : ', 'command table built at start-up'],
  ['état déjà enregistré : ', 'core state registered at start-up'],
  ['état absent', 'core state registered at start-up'],
  // The reason a page ended, written to the log with it.
  ['mémoire dépassée', 'log line'],
  ['arrêt demandé', 'log line'],
  ['processus arrêté', 'log line'],
  // The answer to a page that is no longer shown: nothing reads it.
  ['Page remplacée', 'answer to a page gone'],
]);

// Pieces of a core text whose key holds the variable part as one "{}": the
// ssh-keygen command in the host key advice is a placeholder of its key.
const CORE_PIECE_OF = new Map([
  ['. Pour l\'accepter, retirer les anciennes lignes de cet hôte (ssh-keygen -f "',
    'Unknown server key : la clé {} du serveur n\'est pas dans known_hosts, qui n\'a pour {} que des clés {}. Pour l\'accepter, retirer les anciennes lignes de cet hôte ({}) puis se reconnecter.'],
]);

function stripComments(src) {
  let out = '';
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < src.length && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      out += src.slice(i, j + 1);
      i = j;
    } else if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
      out += '\n';
    } else if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      out += src.slice(i, end < 0 ? src.length : end + 2).replace(/[^\n]/g, ' ');
      i = end < 0 ? src.length : end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The French texts of a C++ source that may reach the page: string literals
// (adjacent ones joined) outside comments, log lines and shell commands.
export function coreTexts(src) {
  const found = [];
  const LOG = /std::cerr|std::clog|\bstderr\b|g_warning|g_printerr|g_message|g_error\b/;
  const SHELL = /\$[({\w"]|>\/dev\/null|\|\||&&|\bexec\b|^\| /;
  let inLog = false;
  for (const line of stripComments(src).split('\n')) {
    // A log statement runs on to its ";".
    if (inLog || LOG.test(line)) {
      inLog = !/;\s*$/.test(line);
      continue;
    }
    const literal = /"((?:[^"\\]|\\.)*)"/g;
    let m;
    let joined = null;
    let lastEnd = -1;
    const push = () => {
      if (joined !== null) found.push(joined);
      joined = null;
    };
    while ((m = literal.exec(line))) {
      let text;
      try {
        text = JSON.parse(`"${m[1].replace(/\\(?=[^"\\\/bfnrtu])/g, '\\\\')}"`);
      } catch {
        text = m[1];
      }
      const between = lastEnd < 0 ? null : line.slice(lastEnd, m.index);
      if (between !== null && /^\s*$/.test(between)) joined += text;
      else {
        push();
        joined = text;
      }
      lastEnd = literal.lastIndex;
    }
    push();
  }
  return found.filter((t) => /\s/.test(t.trim()) && !SHELL.test(t) && isFrenchSentence(t));
}

test('core texts are keys or pieces of keys', () => {
  const keys = new Set(KEYS);
  const pieces = KEYS.filter((k) => k.includes('{}')).flatMap((k) => k.split('{}'));
  const covered = (text) => pieces.some((p) => p.includes(text));
  const missing = [];
  const unshownUsed = new Set();
  for (const p of listSources(path.join(ROOT, 'src'))) {
    const file = path.relative(ROOT, p);
    if (CORE_UNSHOWN_FILES.has(file)) continue;
    for (const text of new Set(coreTexts(fs.readFileSync(p, 'utf8')))) {
      if (CORE_UNSHOWN.has(text)) {
        unshownUsed.add(text);
        continue;
      }
      if (keys.has(text) || covered(text)) continue;
      if (CORE_PIECE_OF.has(text) && keys.has(CORE_PIECE_OF.get(text))) continue;
      missing.push(`${file}: ${show(text)}`);
    }
  }
  assert.deepEqual(missing, [], 'French texts of the core that no table holds');
  assert.deepEqual([...CORE_UNSHOWN.keys()].filter((k) => !unshownUsed.has(k)), [],
    'texts listed as never shown that the core no longer holds');
});

test('core text scanner', () => {
  assert.deepEqual(coreTexts(`// Un commentaire en français
    throw CommandError("Dossier introuvable : " + p);  /* « pas ici » */
    std::cerr << "Page perdue : " << n
              << " terminaux fermés" << std::endl;
    fail("fin du " "texte inattendue"); run("command -v rg >/dev/null && rg -n de la");
    const char* k = "MOT_DE_PASSE"; g_error("script absent du programme : %s", n);`),
  ['Dossier introuvable : ', 'fin du texte inattendue']);
});

test('page text scanners', () => {
  assert.deepEqual(
    translatedLiterals(`tr("Prêt"); trText('L\\'ouverture a échoué.'); x.tr(\`Annulé\`); tr(\`\${a}\`); str("no"); tr(name);
      tr(ok ? "Connecté à {}" : 'Se connecter', name); tr(kind === "sftp" ? "sur le serveur" : "en local");
      tr({ sftp: "SFTP" }[k] || "Local"); tr(parts.join(", "))`),
    {
      texts: ['Prêt', "L'ouverture a échoué.", 'Annulé', 'Connecté à {}', 'Se connecter', 'sur le serveur', 'en local',
        'SFTP', 'Local'],
      templates: ['`${a}`'],
    });
  assert.deepEqual(
    markupTexts(`<head><style>p{}</style></head><button title="Fermer" aria-label="">×</button>
      <p> Local </p><!-- <b>Commentaire</b> --><input placeholder='Rechercher…&#160; (Entrée)'><script>tr("x")</script>`),
    ['Fermer', 'Local', 'Rechercher…\u00a0 (Entrée)']);
  for (const s of ['Connexion à {} impossible : {}', 'Aucun client', 'Mode Textes terminé']) assert.ok(isFrenchSentence(s), s);
  for (const s of ['Tarnel', 'SFTP (SSH)', 'FTP / FTPS', 'Claude Code', 'Fermer', '{} o']) assert.ok(!isFrenchSentence(s), s);
});

// ---- The core's menu and dialog texts --------------------------------------

// The four forms (French, English, German, Italian) of every text of the
// core's menu module: brace groups of exactly four string literals (adjacent
// literals joined), as the rows of menu.cpp write them.
export function localizedRows(src) {
  const rows = [];
  const group = /\{\s*((?:"(?:[^"\\]|\\.)*"\s*,?\s*)+)\}/g;
  let m;
  while ((m = group.exec(src))) {
    const parts = [];
    const literal = /"((?:[^"\\]|\\.)*)"/g;
    let last = 0;
    let l;
    while ((l = literal.exec(m[1]))) {
      const text = JSON.parse(`"${l[1]}"`);
      if (parts.length && !m[1].slice(last, l.index).includes(',')) parts[parts.length - 1] += text;
      else parts.push(text);
      last = literal.lastIndex;
    }
    if (parts.length === 4) rows.push(parts);
  }
  return rows;
}

// Texts of the menu that are written alike in French and a language.
const MENU_IDENTICAL_OK = { en: ['Services', 'Ctrl', 'Alt'], de: ['Alt'], it: ['File', 'Ctrl', 'Alt'] };

test('menu and dialog texts of the core in the four languages', () => {
  const rows = ['menu.cpp', 'langue.cpp'].flatMap((f) => localizedRows(fs.readFileSync(path.join(ROOT, 'src', 'langue', f), 'utf8')));
  const french = rows.map(([fr]) => fr);
  for (const text of ['Fichier', 'Ouvrir récent', 'Choisir un dossier', '_Annuler', 'Réduire', 'Tarnel : clé SSH {}']) {
    assert.ok(french.includes(text), `menu row ${show(text)} read`);
  }
  const faults = [];
  for (const row of rows) {
    const [fr] = row;
    for (const [i, lang] of ['fr', 'en', 'de', 'it'].entries()) {
      const text = row[i];
      if (text.trim() === '') faults.push(`${show(fr)}: empty in ${lang}`);
      if (i > 0 && text === fr && !MENU_IDENTICAL_OK[lang].includes(fr)) faults.push(`${show(fr)}: French in ${lang}`);
      if (text.includes('...')) faults.push(`${show(text)}: "..." instead of "…"`);
      if (OTHER_MAKE.test(text)) faults.push(`${show(text)}: names another make's computer`);
      if (i > 0 && placeholders(text) !== placeholders(fr)) faults.push(`${show(text)}: "{}" differ from French`);
    }
  }
  assert.deepEqual(faults, [], 'menu texts');
});

test('menu row reader', () => {
  assert.deepEqual(localizedRows(`const ItemRow r{"id", "", {"Ouvrir…", "Open…", "Öff" "nen", "Apri"}};
    const Localized x{"a \\"b\\"", "c", "d", "e"}; const Two{"x", "y"};`),
  [['Ouvrir…', 'Open…', 'Öffnen', 'Apri'], ['a "b"', 'c', 'd', 'e']]);
});
