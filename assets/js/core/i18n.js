// Translation engine of the page. The page is written in French; every French
// text is the key of its translation. The language is fixed once, when the page
// loads, and stays for the page's life.
//
// What is shown is the table's text for the key (French has its own rows for
// the few texts it shows differently from their key), with two rules applied
// at display time:
// - shortcuts written with symbols (⇧⌘V) are shown in the desktop's words for
//   the language (Ctrl+Shift+V, Strg+Umschalt+V);
// - a text that takes a count may hold two forms, "singular|plural": the form
//   is chosen by the language's plural rule for the first number given.

export const LANGUAGES = [
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["it", "Italiano"],
  ["en", "English"],
];

const CODES = LANGUAGES.map(([code]) => code);

/** Language of the page: the stored choice when valid, else the first of the
 *  preferred languages (two first letters) that the page knows, else "en". */
export function chooseLanguage(stored, preferred) {
  if (typeof stored === "string" && CODES.includes(stored)) return stored;
  for (const tag of preferred || []) {
    const code = String(tag || "").slice(0, 2).toLowerCase();
    if (CODES.includes(code)) return code;
  }
  return "en";
}

const MARK = "{}";

// Modifier keys as the desktop names them in each language, in the order they
// are shown.
const MODIFIERS = {
  fr: { ctrl: "Ctrl", alt: "Alt", shift: "Maj" },
  de: { ctrl: "Strg", alt: "Alt", shift: "Umschalt" },
  it: { ctrl: "Ctrl", alt: "Alt", shift: "Maiusc" },
  en: { ctrl: "Ctrl", alt: "Alt", shift: "Shift" },
};
const SYMBOL_KEY = { "⌘": "ctrl", "⌃": "ctrl", "⌥": "alt", "⇧": "shift" };
const SHORTCUT = /([⌘⌃⌥⇧]+)(\S?)/gu;

/** Writes the shortcuts of a text (⇧⌘V, ⌃⇧`) in the language's words
 *  (Ctrl+Shift+V). Text without shortcut symbols is returned as it is. */
export function shortcutWords(text, language) {
  const words = MODIFIERS[language] || MODIFIERS.en;
  return text.replace(SHORTCUT, (all, mods, key) => {
    const held = new Set([...mods].map((m) => SYMBOL_KEY[m]));
    const names = ["ctrl", "alt", "shift"].filter((k) => held.has(k)).map((k) => words[k]);
    if (key) names.push(key);
    return names.join("+");
  });
}

const FORMS = "|";

/** The form of a "singular|plural" text for a count; a text without forms, or
 *  without a count, is returned as it is (the plural form when no count). */
function countForm(text, count, rules) {
  if (!text.includes(FORMS)) return text;
  const forms = text.split(FORMS);
  if (count === undefined) return forms[forms.length - 1];
  return rules.select(count) === "one" ? forms[0] : forms[forms.length - 1];
}

// The count of a list of arguments: the first number, or the first text that
// is a whole number.
function firstCount(values) {
  for (const v of values) {
    if (typeof v === "number" && Number.isFinite(v)) return v;
    if (typeof v === "string" && /^\d+$/.test(v.trim())) return Number(v.trim());
  }
  return undefined;
}

/** Fills "{}" of a template left to right; leftover marks stay, leftover
 *  values are ignored. Values are inserted as they are (never rescanned). */
function fill(template, values) {
  if (!values.length) return template;
  let out = "";
  let from = 0;
  let i = 0;
  for (;;) {
    const at = template.indexOf(MARK, from);
    if (at < 0 || i >= values.length) break;
    out += template.slice(from, at) + values[i++];
    from = at + MARK.length;
  }
  return out + template.slice(from);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Builds the translator of one language from its table, a list of
 *  [french, shown text] pairs (for French, the texts shown apart from their
 *  key). */
export function makeTranslator(language, pairs) {
  const table = new Map(pairs || []);
  const rules = new Intl.PluralRules(CODES.includes(language) ? language : "en");
  const show = (text, values) => shortcutWords(countForm(text, firstCount(values), rules), language);
  let patterns = null;

  function buildPatterns() {
    const list = [];
    for (const [key, value] of table) {
      if (!key.includes(MARK)) continue;
      const literal = key.split(MARK).join("");
      if (literal.trim().length < 10) continue;
      const source = key.split(MARK).map(escapeRegExp).join("([\\s\\S]*?)");
      list.push({ length: literal.length, re: new RegExp(`^${source}$`), value });
    }
    // Array.prototype.sort is stable: keys of equal length keep the table's order.
    list.sort((a, b) => b.length - a.length);
    return list;
  }

  function trText(text) {
    if (text === "" || text == null) return text;
    text = String(text);
    const exact = table.get(text);
    if (exact !== undefined) return show(exact, []);
    if (!patterns) patterns = buildPatterns();
    for (const p of patterns) {
      const m = p.re.exec(text);
      if (m) {
        const pieces = m.slice(1);
        return fill(show(p.value, pieces), pieces.map((piece) => trText(piece)));
      }
    }
    return text;
  }

  function tr(key, ...args) {
    const found = table.get(key);
    // Only the tables' texts hold count forms: a key is shown whole.
    const text = found !== undefined ? show(found, args) : shortcutWords(key, language);
    if (!args.length) return text;
    return fill(text, args.map((a) => trText(String(a))));
  }

  const LETTER = /[\p{L}⌘⌃⌥⇧]/u;
  const ATTRIBUTES = ["title", "aria-label", "placeholder"];

  function translateDom(root) {
    if (!root) return;
    const doc = root.ownerDocument || document;
    const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const raw = node.nodeValue;
      const trimmed = raw.trim();
      if (!trimmed || !LETTER.test(trimmed)) continue;
      const start = raw.indexOf(trimmed);
      node.nodeValue = raw.slice(0, start) + tr(trimmed) + raw.slice(start + trimmed.length);
    }
    for (const el of root.querySelectorAll("*")) {
      for (const name of ATTRIBUTES) {
        const value = el.getAttribute(name);
        if (value) el.setAttribute(name, tr(value));
      }
    }
  }

  return { tr, trText, translateDom };
}
