// How a panel reads what its commands answer: state lines, the failure
// message of a run, a key picked out of JSON output, the command and input of
// an order. Pure: the texts it makes go through the `tr` it is given.

/** "{}" placeholders filled left to right (the default for `tr`). */
const fill = (key, ...args) => {
  let i = 0;
  return key.replace(/\{\}/g, () => String(args[i++]));
};

const firstChars = (s, n) => Array.from(s).slice(0, n).join("");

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

/** The failure message of a run's answer, or null when it succeeded. */
export function messageEchec(r, limite, tr = fill) {
  if (r.delai_depasse) return tr("Arrêté après {} s sans réponse.", limite);
  if (r.code === 0) return null;
  const text =
    [String(r.erreurs ?? "").trim(), String(r.sortie ?? "").trim()].find((s) => s !== "") ??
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

/** The last line of a text that is not blank, or null. */
export function derniereLigne(output) {
  const lines = String(output).split("\n").map((l) => l.trim()).filter((l) => l !== "");
  return lines.length ? lines[lines.length - 1] : null;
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
