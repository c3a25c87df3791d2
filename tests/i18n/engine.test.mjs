// The translation engine with the page's own tables: shortcuts in each
// language's key names, count forms chosen by the language's plural rule, the
// French display rows, and messages of the core matched by pattern.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const load = async (file) => import('data:text/javascript;charset=utf-8,' +
  encodeURIComponent(fs.readFileSync(path.join(ROOT, 'assets', 'js', file), 'utf8')));

const { makeTranslator, shortcutWords } = await load('core/i18n.js');
const translators = {};
for (const code of ['fr', 'en', 'de', 'it']) {
  translators[code] = makeTranslator(code, (await load(`i18n/${code}.js`)).default);
}

test('shortcut symbols read as the language names the keys', () => {
  const cases = [
    ['Aperçu (⇧⌘V)', 'fr', 'Aperçu (Ctrl+Maj+V)'],
    ['(⌥⌘S)', 'de', '(Strg+Alt+S)'],
    ['⌃⇧`', 'it', 'Ctrl+Maiusc+`'],
    ['(⌘T) puis (⇧⌘O)', 'en', '(Ctrl+T) puis (Ctrl+Shift+O)'],
    ['⌃⌘Q', 'en', 'Ctrl+Q'],
    ['sans raccourci', 'de', 'sans raccourci'],
  ];
  for (const [text, code, shown] of cases) assert.equal(shortcutWords(text, code), shown, `${code}: ${text}`);
  assert.equal(translators.de.tr('Aperçu (⇧⌘V)'), 'Vorschau (Strg+Umschalt+V)');
  assert.equal(translators.fr.tr('Tout enregistrer (⌥⌘S)'), 'Tout enregistrer (Ctrl+Alt+S)');
  // A name given to a text is shown as it is, symbols included.
  assert.equal(translators.en.tr('« {} » ouvert dans {}', 'a⌘b', 'x'), '“a⌘b” opened in x');
});

test('count words agree with their number', () => {
  const cases = [
    ['{} clients', [0, 1, 2], { fr: ['0 client', '1 client', '2 clients'], en: ['0 clients', '1 client', '2 clients'],
      de: ['0 Clients', '1 Client', '2 Clients'], it: ['0 client', '1 client', '2 client'] }],
    ['{} éléments', [1, 3], { fr: ['1 élément', '3 éléments'], en: ['1 item', '3 items'], de: ['1 Element', '3 Elemente'],
      it: ['1 elemento', '3 elementi'] }],
    ['{} fichier(s) non enregistré(s)', [1, 2], {
      fr: ['1 fichier non enregistré', '2 fichiers non enregistrés'], en: ['1 unsaved file', '2 unsaved files'],
      de: ['1 Datei nicht gesichert', '2 Dateien nicht gesichert'],
      it: ['modifiche non salvate in 1 file', 'modifiche non salvate in 2 file'] }],
  ];
  for (const [key, counts, byCode] of cases) {
    for (const [code, shown] of Object.entries(byCode)) {
      assert.deepEqual(counts.map((n) => translators[code].tr(key, n)), shown, `${code}: ${key}`);
    }
  }
  // The count is the first number, after a name.
  assert.equal(translators.de.tr('Miroir de {} : {} fichiers copiés…', 'prod', 1), 'Spiegel von prod: 1 Datei kopiert…');
  // A text that no table holds is shown whole, a "|" included.
  assert.equal(translators.fr.tr('a|b'), 'a|b');
  assert.equal(translators.en.trText('1 | 2'), '1 | 2');
  // Without a number the plural form is shown.
  assert.equal(translators.en.tr('{} clients', 'quelques'), 'quelques clients');
});

test('French shows its display rows and keeps every other key', () => {
  const fr = translators.fr;
  assert.equal(fr.tr('Ce Mac'), 'Cet ordinateur');
  assert.equal(fr.tr('Transferts entre le Mac et {}', 'prod'), 'Transferts entre cet ordinateur et prod');
  assert.equal(fr.tr('Se connecter'), 'Se connecter');
  // Messages of the core go through the same rows, by pattern.
  assert.equal(fr.trText('Terminé · 1 fichier(s), 3 Ko sur le Mac'), 'Terminé · 1 fichier, 3 Ko sur cet ordinateur');
  assert.equal(translators.en.trText('Terminé · 4 fichier(s), 3 Ko sur le Mac'), 'Done · 4 files, 3 Ko on this computer');
});

test('a refused server key reads in each language with its values in place', () => {
  const command = 'ssh-keygen -f "/h/.ssh/known_hosts" -R "[h]:2222"';
  const text = 'Connexion à h:2222 impossible : Unknown server key : la clé ecdsa-sha2-nistp256 (SHA256:abc) du ' +
    "serveur n'est pas dans known_hosts, qui n'a pour [h]:2222 que des clés ssh-ed25519, ssh-rsa. Pour l'accepter, " +
    `retirer les anciennes lignes de cet hôte (${command}) puis se reconnecter.`;
  assert.equal(translators.en.trText(text), "Cannot connect to h:2222: Unknown server key: the server's key " +
    'ecdsa-sha2-nistp256 (SHA256:abc) is not in known_hosts, which holds for [h]:2222 only keys of type ' +
    `ssh-ed25519, ssh-rsa. To accept it, remove this host's old lines (${command}), then connect again.`);
  assert.equal(translators.fr.trText(text), text);
  for (const code of ['de', 'it']) {
    const shown = translators[code].trText(text);
    for (const part of ['ecdsa-sha2-nistp256 (SHA256:abc)', '[h]:2222', 'ssh-ed25519, ssh-rsa', command]) {
      assert.ok(shown.includes(part), `${code}: ${shown}`);
    }
    assert.ok(!shown.includes('serveur'), `${code}: ${shown}`);
  }
  const changed = "Connexion à h:22 impossible : Unknown server key : la clé ssh-ed25519 (SHA256:abc) du serveur n'est " +
    'pas celle que known_hosts enregistre pour h.';
  assert.equal(translators.en.trText(changed), "Cannot connect to h:22: Unknown server key: the server's key " +
    'ssh-ed25519 (SHA256:abc) is not the one known_hosts records for h.');
});

test('errors of the core read in each language, wrapped ones included', () => {
  const cases = [
    ['Archive illisible : en-tête tar invalide', {
      en: 'Unreadable archive: invalid tar header', de: 'Archiv nicht lesbar: ungültiger tar-Header',
      it: 'Archivio illeggibile: intestazione tar non valida' }],
    ['Archive illisible : données gzip invalides : incorrect header check', {
      en: 'Unreadable archive: invalid gzip data: incorrect header check' }],
    ['Expression régulière invalide : missing closing parenthesis at offset 4', {
      en: 'Invalid regular expression: missing closing parenthesis at offset 4',
      de: 'Ungültiger regulärer Ausdruck: missing closing parenthesis an Position 4' }],
    ['Assistants illisibles : fin du texte inattendue dans un objet à la ligne 3, colonne 7', {
      en: 'Cannot read the assistants: unexpected end of the text in an object at line 3, column 7',
      it: "Impossibile leggere gli assistenti: fine del testo inattesa in un oggetto alla riga 3, colonna 7" }],
    ['entrée chiffrée : « a b.txt » (mot de passe non pris en charge)', {
      en: 'encrypted entry: “a b.txt” (passwords are not supported)',
      de: 'verschlüsselter Eintrag: «a b.txt» (Passwörter werden nicht unterstützt)' }],
    ["Lecture de /k/id_ed25519 impossible : le contenu n'est pas de l'UTF-8 valide", {
      en: 'Cannot read /k/id_ed25519: the content is not valid UTF-8' }],
    ['Epub illisible : archive ZIP invalide ou endommagée', {
      en: 'Cannot read the EPUB: invalid or damaged ZIP archive' }],
    // Faults of a panel file, its places and names kept.
    ['blocs[2].ordres[1] (Date) : « commande » doit être une liste, ex. ["bin/carnet"].', {
      en: 'blocs[2].ordres[1] (Date): “commande” must be a list, e.g. ["bin/carnet"].',
      de: 'blocs[2].ordres[1] (Date): «commande» muss eine Liste sein, z. B. ["bin/carnet"].' }],
    ['blocs[1] : type « graphe » inconnu (types possibles : etat, document, journal, boutons).', {
      it: 'blocs[1]: tipo «graphe» sconosciuto (tipi possibili: etat, document, journal, boutons).' }],
  ];
  for (const [text, byCode] of cases) {
    for (const [code, shown] of Object.entries(byCode)) assert.equal(translators[code].trText(text), shown, `${code}: ${text}`);
    assert.equal(translators.fr.trText(text), text);
  }
});
