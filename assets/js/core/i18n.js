// Translation engine of the page. The page is written in French; every French
// text is the key of its translation. The language is fixed once, when the page
// loads, and stays for the page's life.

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
 *  [french, translation] pairs (empty for French). */
export function makeTranslator(language, pairs) {
  const french = language === "fr";
  const table = new Map(french ? [] : pairs || []);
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
    if (french || text === "" || text == null) return text;
    text = String(text);
    const exact = table.get(text);
    if (exact !== undefined) return exact;
    if (!patterns) patterns = buildPatterns();
    for (const p of patterns) {
      const m = p.re.exec(text);
      if (m) return fill(p.value, m.slice(1).map((piece) => trText(piece)));
    }
    return text;
  }

  function tr(key, ...args) {
    let text = key;
    if (!french) {
      const found = table.get(key);
      if (found !== undefined) text = found;
    }
    if (!args.length) return text;
    return fill(text, args.map((a) => trText(String(a))));
  }

  const LETTER = /\p{L}/u;
  const ATTRIBUTES = ["title", "aria-label", "placeholder"];

  function translateDom(root) {
    if (french || !root) return;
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
