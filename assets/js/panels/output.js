// How a panel reads what its commands answer: state lines, the failure
// message of a run, a key picked out of JSON output, the command and input of
// an order, and the bounded view of a long output. Pure: the texts it makes
// go through the `tr` it is given.

/** "{}" placeholders filled left to right (the default for `tr`). */
const fill = (key, ...args) => {
  let i = 0;
  return key.replace(/\{\}/g, () => String(args[i++]));
};

/** The first `n` characters (code points) of a text, without going over the
 *  rest of a long one. */
const firstChars = (s, n) => {
  let i = 0;
  for (let k = 0; k < n && i < s.length; k++) i += isHigh(s.charCodeAt(i)) && isLow(s.charCodeAt(i + 1)) ? 2 : 1;
  return s.slice(0, i);
};

const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;

// ---------------------------------------------------------------- long outputs

/** Characters (UTF-16 units) of an output shown whole; past them its first
 *  and last halves, around a line that says how many bytes were left out. */
export const VUE_MAX = 65536;
/** Characters of one line shown; the rest of a longer line is said in bytes. */
export const LIGNE_MAX = 4096;
/** Characters of an output shown whole as Markdown: rendering and cleaning
 *  its HTML costs the page tens of times more than plain text. */
export const MARKDOWN_MAX = 16384;
/** The line that stands for bytes left out. */
export const OMIS = "… {} octets non affichés";

const dire = (n) => fill(OMIS, n);

/** Bytes of `s.slice(from, to)` in UTF-8 (a lone surrogate as the three of
 *  U+FFFD). */
export function octetsUtf8(s, from = 0, to = s.length) {
  let n = 0;
  for (let i = from; i < to; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (isHigh(c) && i + 1 < to && isLow(s.charCodeAt(i + 1))) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

/** A run's output as the core answers it: {debut, omis, fin}, `debut` its
 *  first part (all of it when `omis` is 0), `omis` the bytes the core left
 *  out after it, `fin` its last part. `cle` is "sortie" or "erreurs". */
export function sortieDe(r, cle) {
  const omis = Number(r?.[`${cle}_omis`] ?? 0) || 0;
  return { debut: String(r?.[cle] ?? ""), omis, fin: omis > 0 ? String(r[`${cle}_fin`] ?? "") : "" };
}

/** An output as one text, the line of what was left out between its parts:
 *  for what reads it rather than shows it. */
export function texteDe(o, dit = dire) {
  return o.omis > 0 ? `${o.debut}\n${dit(o.omis)}\n${o.fin}` : o.debut;
}

/** The parts of an output a view shows: {tete, omis, queue}, the whole text
 *  in `tete` when it is at most `max` characters and nothing was left out;
 *  else its first and last `max / 2` characters at most, `omis` counting the
 *  bytes between. `tete` ends after its last line feed and `queue` begins
 *  after its first one, when they have such; a `queue` within one line keeps
 *  that line's last `ligne` characters. */
export function moities(o, max = VUE_MAX, ligne = LIGNE_MAX) {
  const { debut, omis, fin } = o;
  if (omis === 0 && debut.length <= max) return { tete: debut, omis: 0, queue: "" };
  const half = max >> 1;
  const end = omis === 0 ? debut : fin;
  let a = Math.min(half, debut.length);
  if (a < debut.length && isHigh(debut.charCodeAt(a - 1))) a -= 1;
  let b = Math.max(omis === 0 ? a : 0, end.length - half);
  if (isLow(end.charCodeAt(b)) && b > 0) b += 1;
  const nl = debut.lastIndexOf("\n", a - 1);
  if (nl >= 0) a = nl + 1;
  // Within a line unless it begins after a line feed (the end the core
  // kept may begin anywhere).
  const within = b > 0 ? end[b - 1] !== "\n" : omis > 0;
  const first = within ? end.indexOf("\n", b) : b - 1;
  if (first >= 0 && first < end.length - 1) b = first + 1;
  else if (end.length - b > ligne) {
    b = end.length - ligne;
    if (isLow(end.charCodeAt(b))) b += 1;
  }
  const between = omis === 0 ? octetsUtf8(debut, a, b) : octetsUtf8(debut, a) + omis + octetsUtf8(end, 0, b);
  return { tete: debut.slice(0, a), omis: between, queue: end.slice(b) };
}

// Adds a piece to a view: texts joined, counts of bytes added up.
function put(pieces, p) {
  if (p === "") return;
  const last = pieces.length - 1;
  if (last >= 0 && typeof pieces[last] === typeof p) pieces[last] += p;
  else pieces.push(p);
}

/** A text as pieces: texts, and counts of bytes left out where a line longer
 *  than `ligne` characters is cut. */
export function lignesCoupees(text, ligne = LIGNE_MAX, pieces = []) {
  let from = 0;
  for (let at = 0; at < text.length; ) {
    let nl = text.indexOf("\n", at);
    if (nl < 0) nl = text.length;
    if (nl - at > ligne) {
      let cut = at + ligne;
      if (isHigh(text.charCodeAt(cut - 1))) cut -= 1;
      put(pieces, text.slice(from, cut));
      put(pieces, octetsUtf8(text, cut, nl));
      from = nl;
    }
    at = nl + 1;
  }
  put(pieces, text.slice(from));
  return pieces;
}

/** What a view shows of an output: pieces, each a text or the count of
 *  bytes left out there. An output of at most VUE_MAX characters whose
 *  lines are at most LIGNE_MAX is one text, itself. The count between the
 *  two halves stands on a line of its own, or after a first half cut within
 *  its line. */
export function vue(o, max = VUE_MAX, ligne = LIGNE_MAX) {
  const { tete, omis, queue } = moities(o, max, ligne);
  const pieces = lignesCoupees(tete, ligne);
  if (omis > 0) {
    put(pieces, omis);
    if (queue !== "") put(pieces, "\n");
  }
  return lignesCoupees(queue, ligne, pieces);
}

/** Pieces as one text, each count as its line (`dit`). */
export function enTexte(pieces, dit = dire) {
  return pieces.map((p) => (typeof p === "string" ? p : dit(p))).join("");
}

/** A text the core answered for a document or a log, without the line that
 *  counts the bytes it left out (at the end of a document, at the start of a
 *  log): {texte, omis}. */
export function omisDuFichier(text, journal) {
  const m = journal ? /^… (\d+) octets non affichés\n/.exec(text) : /\n\n… (\d+) octets non affichés\n$/.exec(text);
  if (!m) return { texte: text, omis: 0 };
  const texte = journal ? text.slice(m[0].length) : text.slice(0, m.index + 1);
  return { texte, omis: Number(m[1]) };
}

/**
 * State output as entries {cle, valeur, details}: "clé : valeur" lines give a
 * key (cle null for a line without " : " after its first character), indented
 * lines are details of the entry before them ("- " dropped), blank lines are
 * skipped.
 */
export function lireEtat(output) {
  const entries = [];
  for (const line of String(output).replace(/\r/g, "").split("\n")) {
    if (line.trim() === "") continue;
    const last = entries[entries.length - 1];
    if (/^\s/.test(line) && last) {
      last.details.push(line.trim().replace(/^- /, ""));
      continue;
    }
    const cut = line.indexOf(" : ", 1);
    if (cut > 0) entries.push({ cle: line.slice(0, cut).trim(), valeur: line.slice(cut + 3).trim(), details: [] });
    else entries.push({ cle: null, valeur: line.trim(), details: [] });
  }
  return entries;
}

/** The failure message of a run's answer, or null when it succeeded. A long
 *  output reads with the line of what the core left out (`dit`). */
export function messageEchec(r, limite, tr = fill, dit = dire) {
  if (r.delai_depasse) return tr("Arrêté après {} s sans réponse.", limite);
  if (r.code === 0) return null;
  const text =
    [texteDe(sortieDe(r, "erreurs"), dit).trim(), texteDe(sortieDe(r, "sortie"), dit).trim()].find((s) => s !== "") ??
    tr("Code de retour {}", r.code ?? "?");
  return firstChars(text, 2000);
}

/** The value of key `champ` of a JSON object output (a text as it is, any
 *  other value as JSON indented by two spaces); the output itself otherwise. */
export function extraireChamp(output, champ) {
  if (!champ) return output;
  let v;
  try {
    v = JSON.parse(output);
  } catch {
    return output;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v) || !Object.hasOwn(v, champ)) return output;
  const picked = v[champ];
  return typeof picked === "string" ? picked : JSON.stringify(picked, null, 2);
}

/** The last line of a text that is not blank, trimmed, or null; read from
 *  the end. With `debut`, the index where that line begins too. */
export function derniereLigne(output, avecDebut = false) {
  const text = String(output);
  let end = text.length;
  while (end > 0) {
    const nl = text.lastIndexOf("\n", end - 1);
    const line = text.slice(nl + 1, end).trim();
    if (line !== "") return avecDebut ? { ligne: line, debut: nl + 1 } : line;
    end = nl < 0 ? 0 : nl;
  }
  return null;
}

/** The last line that is not blank of an output as a view shows it (pieces,
 *  see `vue`), or null. A line that begins where the end the core kept
 *  begins may have begun before it: the count of the bytes left out comes
 *  first, then the line's last `ligne` characters. */
export function derniereLigneVue(o, ligne = LIGNE_MAX) {
  if (o.omis === 0) {
    const l = derniereLigne(o.debut);
    return l === null ? null : lignesCoupees(l, ligne);
  }
  const last = derniereLigne(o.fin, true);
  if (last === null) return [o.omis];
  if (last.debut > 0) return lignesCoupees(last.ligne, ligne);
  const l = last.ligne;
  let cut = Math.max(0, l.length - ligne);
  if (isLow(l.charCodeAt(cut)) && cut > 0) cut += 1;
  return [o.omis + octetsUtf8(o.fin, 0, o.fin.search(/\S/)) + octetsUtf8(l, 0, cut), l.slice(cut)];
}

/** An input text as a run's card shows it: at most 80 characters, "…" after
 *  a longer one. */
export function apercuSaisie(text) {
  return Array.from(text).length > 80 ? `${firstChars(text, 80)}…` : text;
}

/** The words and the input of a run of an order with the text typed: the
 *  text on standard input with one line feed, or put in place of every
 *  "{saisie}" of every word (each word stays one argument). */
export function commandeDeLOrdre(ordre, texte) {
  if (ordre.stdin) return { commande: ordre.commande, stdin: `${texte}\n` };
  return { commande: ordre.commande.map((w) => w.replaceAll("{saisie}", () => texte)), stdin: null };
}
