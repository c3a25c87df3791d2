// The panel file format: `validerPanneau` checks the text of a panel file and
// answers the normalised panel, or every fault found as a French sentence
// naming its key and its place ("blocs[2].ordres[3]", counted from 1). Pure:
// no imports, nothing touched, any text accepted.

const TYPES = "etat, document, journal, boutons";
const AFFICHAGES = ["message", "texte", "markdown"];

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const filled = (v) => typeof v === "string" && v.trim() !== "";
const text = (v) => (typeof v === "string" ? v : "");

/** A list of texts of at least one word whose first word is not blank. */
const goodCommand = (c) => Array.isArray(c) && c.length > 0 && c.every((w) => typeof w === "string") && c[0].trim() !== "";

/** First `n` characters (code points) of a text. */
const firstChars = (s, n) => Array.from(s).slice(0, n).join("");

/** A number read as the page reads one: texts that spell a number count as
 *  it ("" and blanks as 0), null and false as 0, true as 1; NaN otherwise. */
const num = (v) => Number(v);

/** The time limit of an order: 60 when absent, a whole number of seconds
 *  from 1 (at most 3600). A value that is not a number at all, or zero, is a
 *  fault (undefined). Any other value (a fraction, a negative number, a text,
 *  true) is kept as written: the runner takes only whole seconds and refuses
 *  it, so only that order's runs fail and the rest of the panel works. */
function delaiOf(v) {
  if (v === undefined) return 60;
  const n = num(v);
  if (!Number.isFinite(n) || n === 0) return undefined;
  if (typeof v === "number" && Number.isInteger(v) && v >= 1) return Math.min(v, 3600);
  return v;
}

function checkOrder(o, place, faults) {
  if (!isObject(o)) {
    faults.push(`${place} : un ordre est un objet { "titre": …, "commande": […] }.`);
    return null;
  }
  if (!filled(o.titre)) {
    faults.push(`${place} : « titre » manque.`);
    return null;
  }
  const named = `${place} (${o.titre})`;
  if (!goodCommand(o.commande)) {
    faults.push(`${named} : « commande » doit être une liste, ex. ["bin/carnet"].`);
    return null;
  }
  const affichage = o.affichage ?? "message";
  if (!AFFICHAGES.includes(affichage)) {
    faults.push(`${named} : « affichage » doit être message, texte, markdown.`);
    return null;
  }
  const delai = delaiOf(o.delai_s);
  if (delai === undefined) {
    faults.push(`${named} : « delai_s » doit être un nombre de secondes.`);
    return null;
  }
  const stdin = o.stdin === true;
  return {
    titre: o.titre.trim(),
    commande: o.commande,
    saisie: o.saisie === true || stdin || o.commande.some((w) => w.includes("{saisie}")),
    stdin,
    aide: text(o.aide),
    affichage,
    champ: text(o.champ),
    delai_s: delai,
  };
}

function checkBlock(b, place, faults) {
  if (!isObject(b)) {
    faults.push(`${place} : un bloc est un objet { "type": … }.`);
    return null;
  }
  const titre = text(b.titre);
  switch (b.type) {
    case "etat":
      if (!goodCommand(b.commande)) {
        faults.push(`${place} (etat) : « commande » doit être une liste, ex. ["bin/releve"].`);
        return null;
      }
      return { type: "etat", titre, commande: b.commande };
    case "document":
      if (!filled(b.fichier)) {
        faults.push(`${place} (document) : « fichier » manque.`);
        return null;
      }
      return { type: "document", titre, fichier: b.fichier };
    case "journal": {
      if (!filled(b.fichier)) {
        faults.push(`${place} (journal) : « fichier » manque.`);
        return null;
      }
      const lignes = b.lignes === undefined ? 20 : num(b.lignes);
      if (!Number.isInteger(lignes) || lignes < 1) {
        faults.push(`${place} (journal) : « lignes » doit être un nombre entier positif.`);
        return null;
      }
      return { type: "journal", titre, fichier: b.fichier, lignes: Math.min(lignes, 500) };
    }
    case "boutons": {
      if (!Array.isArray(b.ordres) || b.ordres.length === 0) {
        faults.push(`${place} (boutons) : « ordres » doit être une liste d'au moins un ordre.`);
        return null;
      }
      const ordres = b.ordres.map((o, j) => checkOrder(o, `${place}.ordres[${j + 1}]`, faults)).filter((o) => o);
      return { type: "boutons", titre, ordres };
    }
    default:
      faults.push(`${place} : type « ${String(b.type)} » inconnu (types possibles : ${TYPES}).`);
      return null;
  }
}

/** The icon: the first two characters of a given icon, else the first
 *  character of the name in capitals, else "?". */
function icon(p) {
  if (filled(p.icone)) return firstChars(p.icone.trim(), 2);
  const first = firstChars(text(p.nom).trim(), 1);
  return first ? first.toUpperCase() : "?";
}

/**
 * Checks the text of a panel file. Answers {panneau, fautes}: the normalised
 * panel and no fault, or null and every fault in the order found.
 */
export function validerPanneau(source) {
  let p;
  try {
    p = JSON.parse(source);
  } catch (e) {
    return { panneau: null, fautes: [`JSON invalide : ${e.message}`] };
  }
  if (!isObject(p)) return { panneau: null, fautes: ["Le fichier doit contenir un objet { … }."] };

  const fautes = [];
  if (!filled(p.nom)) fautes.push("« nom » manque.");
  if (!filled(p.dossier)) fautes.push("« dossier » manque (dossier de travail des commandes, ex. « ~/atelier »).");
  let env = {};
  if (p.env !== undefined) {
    if (!isObject(p.env)) {
      fautes.push("« env » doit être un objet { \"NOM\": \"valeur\" }.");
    } else {
      env = p.env;
      for (const [k, v] of Object.entries(p.env)) {
        if (typeof v !== "string") fautes.push(`env.${k} : la valeur doit être un texte.`);
      }
    }
  }
  let rafraichir = p.rafraichir_s === undefined ? 60 : num(p.rafraichir_s);
  if (!Number.isFinite(rafraichir) || rafraichir < 0) {
    fautes.push("« rafraichir_s » doit être un nombre de secondes (0 = jamais).");
  } else if (rafraichir > 0 && rafraichir < 5) {
    rafraichir = 5;
  }
  let blocs = [];
  if (!Array.isArray(p.blocs) || p.blocs.length === 0) {
    fautes.push("« blocs » manque : une liste d'au moins un bloc.");
  } else {
    blocs = p.blocs.map((b, i) => checkBlock(b, `blocs[${i + 1}]`, fautes)).filter((b) => b);
  }
  const icone = icon(p);
  if (fautes.length) return { panneau: null, fautes };
  return {
    panneau: { nom: p.nom.trim(), icone, dossier: p.dossier.trim(), env, rafraichir_s: rafraichir, blocs },
    fautes: [],
  };
}

/** The text a new panel file receives: a state block and two orders, one of
 *  which takes an input. */
export const MODELE_PANNEAU = `{
  "nom": "Mon panneau",
  "icone": "★",
  "dossier": "~",
  "rafraichir_s": 60,
  "blocs": [
    { "type": "etat", "titre": "Disque", "commande": ["df", "-h", "/"] },
    { "type": "boutons", "titre": "Ordres", "ordres": [
      { "titre": "Date", "commande": ["date"], "affichage": "message" },
      { "titre": "Chercher un fichier", "commande": ["find", ".", "-maxdepth", "2", "-iname", "*{saisie}*"], "aide": "Partie du nom", "affichage": "texte" }
    ] }
  ]
}
`;

/** The model in the page's language: its name, titles and help through `tr`
 *  (the file's keys and commands stay as they are). */
export function modelePanneau(tr) {
  const shown = [
    ["nom", tr("Mon panneau")],
    ["titre", tr("Disque")],
    ["titre", tr("Ordres")],
    ["titre", tr("Date")],
    ["titre", tr("Chercher un fichier")],
    ["aide", tr("Partie du nom")],
  ];
  const french = ["Mon panneau", "Disque", "Ordres", "Date", "Chercher un fichier", "Partie du nom"];
  let text = MODELE_PANNEAU;
  shown.forEach(([key, value], i) => {
    text = text.replace(`"${key}": ${JSON.stringify(french[i])}`, `"${key}": ${JSON.stringify(value)}`);
  });
  return text;
}
