// Telling French text apart from names, symbols and other languages, for the
// translation checks.

const FRENCH_WORDS = new Set(('le la les l de du des d un une et à au aux pour dans sur par avec sans ne n pas est sont ' +
  'ce cet cette ces son sa ses leur votre vos ou qui que quand plus déjà aucun aucune impossible ici ' +
  'fichier fichiers dossier dossiers introuvable serveur connexion erreur chemin').split(' '));

// A text that is plainly a French sentence or phrase (not a name, a symbol or
// a single word): two words or more and something unmistakably French.
export function isFrenchSentence(text) {
  const words = (text.replace(/\{\}/g, ' ').toLowerCase().match(/\p{L}+/gu) || []);
  if (words.length < 2) return false;
  return /[àâçéèêëîïôûùœ]/i.test(text) || /\s[:?!»]|«\s/.test(text) || words.some((w) => FRENCH_WORDS.has(w));
}
