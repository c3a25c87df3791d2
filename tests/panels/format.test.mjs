// Panel file checks and the reading of command output, run as pure modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { validerPanneau, MODELE_PANNEAU, modelePanneau } from '../../assets/js/panels/format.js';
import {
  apercuSaisie, commandeDeLOrdre, derniereLigne, derniereLigneVue, enTexte, extraireChamp, lireEtat, messageEchec,
  lignesCoupees, moities, octetsUtf8, omisDuFichier, sortieDe, vue,
} from '../../assets/js/panels/output.js';

const base = { nom: 'P', dossier: '~', blocs: [{ type: 'document', fichier: 'a.md' }] };
const panel = (extra) => JSON.stringify({ ...base, ...extra });
const order = (o) => panel({ blocs: [{ type: 'boutons', ordres: [{ titre: 'T', commande: ['x'], ...o }] }] });
const firstOrder = (r) => r.panneau.blocs[0].ordres[0];
const journal = (lignes) => panel({ blocs: [{ type: 'journal', fichier: 'j.log', ...(lignes === undefined ? {} : { lignes }) }] });

const UNKNOWN = (place, type) => `${place} : type « ${type} » inconnu (types possibles : etat, document, journal, boutons).`;
const DELAI = (place, titre) => `${place} (${titre}) : « delai_s » doit être un nombre de secondes.`;

test('files that are not a panel object give one fault', () => {
  const empty = validerPanneau('');
  assert.equal(empty.panneau, null);
  assert.equal(empty.fautes.length, 1);
  assert.match(empty.fautes[0], /^JSON invalide : \S/);
  for (const t of ['[]', 'null', '"texte"', '42', '[{"nom":"x"}]']) {
    assert.deepEqual(validerPanneau(t), { panneau: null, fautes: ['Le fichier doit contenir un objet { … }.'] }, t);
  }
});

test('faults of the whole panel come in key order', () => {
  assert.deepEqual(validerPanneau('{}').fautes, [
    '« nom » manque.',
    '« dossier » manque (dossier de travail des commandes, ex. « ~/atelier »).',
    '« blocs » manque : une liste d\'au moins un bloc.',
  ]);
  assert.deepEqual(validerPanneau(JSON.stringify({ nom: '  ', dossier: 3, env: { A: 'a', B: 2, C: null },
    rafraichir_s: 'bientôt', blocs: [] })).fautes, [
    '« nom » manque.',
    '« dossier » manque (dossier de travail des commandes, ex. « ~/atelier »).',
    'env.B : la valeur doit être un texte.',
    'env.C : la valeur doit être un texte.',
    '« rafraichir_s » doit être un nombre de secondes (0 = jamais).',
    '« blocs » manque : une liste d\'au moins un bloc.',
  ]);
  for (const env of [[], null, 'A=1']) {
    assert.deepEqual(validerPanneau(panel({ env })).fautes, ['« env » doit être un objet { "NOM": "valeur" }.'], JSON.stringify(env));
  }
});

test('numbers are read as the page reads them, then clamped', () => {
  const cases = [
    // [rafraichir_s, normalised or null for a fault]
    [undefined, 60], [2, 5], [0, 0], ['30', 30], [-1, null], [7.5, 7.5], ['', 0], [null, 0], [true, 5],
    [false, 0], [[], 0], [[8], 8], [{}, null], ['1e400', null], ['abc', null],
  ];
  for (const [v, want] of cases) {
    const r = validerPanneau(panel(v === undefined ? {} : { rafraichir_s: v }));
    if (want === null) assert.deepEqual(r.fautes, ['« rafraichir_s » doit être un nombre de secondes (0 = jamais).'], JSON.stringify(v));
    else assert.equal(r.panneau.rafraichir_s, want, JSON.stringify(v));
  }
  const lignes = [[undefined, 20], [900, 500], [2.5, null], [0, null], ['12', 12], [true, 1], [-3, null], [500, 500]];
  for (const [v, want] of lignes) {
    const r = validerPanneau(journal(v));
    if (want === null) assert.deepEqual(r.fautes, ['blocs[1] (journal) : « lignes » doit être un nombre entier positif.'], String(v));
    else assert.equal(r.panneau.blocs[0].lignes, want, String(v));
  }
  // Whole seconds from 1; what is not a whole number but reads as a number
  // stays as written (the runner refuses it: only that order fails).
  const delais = [
    [undefined, 60], [7200, 3600], [1, 1], [0.5, 0.5], [1.5, 1.5], [-1, -1], ['30', '30'], [true, true],
    [0, null], [null, null], [false, null], ['x', null], [{}, null], [Infinity, null],
  ];
  for (const [v, want] of delais) {
    const r = validerPanneau(order(v === undefined ? {} : { delai_s: v }));
    if (want === null) assert.deepEqual(r.fautes, [DELAI('blocs[1].ordres[1]', 'T')], String(v));
    else assert.strictEqual(firstOrder(r).delai_s, want, String(v));
  }
});

test('icon and name', () => {
  const cases = [
    [{ icone: '  ★★★  ' }, '★★'], [{ nom: 'été' }, 'É'], [{ nom: '  zèbre ', icone: '   ' }, 'Z'],
    [{ icone: '🙂x🙂' }, '🙂x'], [{ nom: '𝔸bc' }, '𝔸'],
  ];
  for (const [extra, want] of cases) assert.equal(validerPanneau(panel(extra)).panneau.icone, want, JSON.stringify(extra));
  const p = validerPanneau(panel({ nom: '  Serveur  ', dossier: ' ~/atelier ' })).panneau;
  assert.deepEqual([p.nom, p.dossier, p.env], ['Serveur', '~/atelier', {}]);
});

test('each block gives its first fault, with its place', () => {
  const blocs = [
    { type: 'etat', commande: ['df', '-h'] },
    'bloc',
    { titre: 'sans type' },
    { type: 'etat', commande: [] },
    { type: 'etat', commande: [' ', 'x'] },
    { type: 'etat', commande: ['df', 3] },
    { type: 'etat', commande: 'df -h' },
    { type: 'document', fichier: '  ' },
    { type: 'journal', lignes: 0 },
    { type: 'boutons', ordres: [] },
    { type: 'html' },
    null,
  ];
  assert.deepEqual(validerPanneau(panel({ blocs })).fautes, [
    'blocs[2] : un bloc est un objet { "type": … }.',
    UNKNOWN('blocs[3]', 'undefined'),
    'blocs[4] (etat) : « commande » doit être une liste, ex. ["bin/releve"].',
    'blocs[5] (etat) : « commande » doit être une liste, ex. ["bin/releve"].',
    'blocs[6] (etat) : « commande » doit être une liste, ex. ["bin/releve"].',
    'blocs[7] (etat) : « commande » doit être une liste, ex. ["bin/releve"].',
    'blocs[8] (document) : « fichier » manque.',
    'blocs[9] (journal) : « fichier » manque.',
    'blocs[10] (boutons) : « ordres » doit être une liste d\'au moins un ordre.',
    UNKNOWN('blocs[11]', 'html'),
    'blocs[12] : un bloc est un objet { "type": … }.',
  ]);
});

test('each order gives its first fault, named by its place and title as written', () => {
  const ordres = [
    { titre: 'Bon', commande: ['date'] },
    7,
    { commande: ['x'] },
    { titre: ' Sans ', commande: ['', 'x'] },
    { titre: 'Vue', commande: ['x'], affichage: 'html', delai_s: 'x' },
    { titre: 'Lent', commande: ['x'], delai_s: 'jamais' },
  ];
  const r = validerPanneau(panel({ blocs: [base.blocs[0], { type: 'boutons', ordres }] }));
  assert.equal(r.panneau, null);
  assert.deepEqual(r.fautes, [
    'blocs[2].ordres[2] : un ordre est un objet { "titre": …, "commande": […] }.',
    'blocs[2].ordres[3] : « titre » manque.',
    'blocs[2].ordres[4] ( Sans ) : « commande » doit être une liste, ex. ["bin/carnet"].',
    'blocs[2].ordres[5] (Vue) : « affichage » doit être message, texte, markdown.',
    DELAI('blocs[2].ordres[6]', 'Lent'),
  ]);
  // One good order and one bad one: no panel, one fault.
  const one = validerPanneau(panel({ blocs: [{ type: 'boutons', ordres: [ordres[0], { titre: 'X', commande: ['x'], affichage: 'html' }] }] }));
  assert.deepEqual(one, { panneau: null, fautes: ['blocs[1].ordres[2] (X) : « affichage » doit être message, texte, markdown.'] });
});

test('orders are normalised', () => {
  const cases = [
    [{}, { saisie: false, stdin: false, aide: '', affichage: 'message', champ: '', delai_s: 60 }],
    [{ commande: ['find', '-iname', '*{saisie}*'], saisie: false }, { saisie: true }],
    [{ stdin: true }, { saisie: true, stdin: true }],
    [{ saisie: 'oui', stdin: 1 }, { saisie: false, stdin: false }],
    [{ affichage: null, aide: 'Nom', champ: 'url' }, { affichage: 'message', aide: 'Nom', champ: 'url' }],
    [{ affichage: 'markdown', titre: '  Lire  ' }, { affichage: 'markdown', titre: 'Lire' }],
  ];
  for (const [o, want] of cases) {
    const got = firstOrder(validerPanneau(order(o)));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(o)} ${k}`);
  }
});

test('blocks keep their title as written and what their type needs', () => {
  const r = validerPanneau(panel({ blocs: [
    { type: 'etat', titre: ' Disque ', commande: ['df'], extra: 1 },
    { type: 'document', titre: 4, fichier: ' notes.md' },
    { type: 'journal', fichier: '/var/log/x.log' },
  ] }));
  assert.deepEqual(r.panneau.blocs, [
    { type: 'etat', titre: ' Disque ', commande: ['df'] },
    { type: 'document', titre: '', fichier: ' notes.md' },
    { type: 'journal', titre: '', fichier: '/var/log/x.log', lignes: 20 },
  ]);
});

test('the model panel is a valid panel written one block and one order a line', () => {
  assert.ok(MODELE_PANNEAU.endsWith('}\n') && !MODELE_PANNEAU.endsWith('\n\n'));
  const lines = MODELE_PANNEAU.split('\n');
  assert.ok(lines.every((l) => /^( {2})*\S|^$/.test(l)), 'two-space indentation');
  assert.equal(lines.filter((l) => l.includes('"type"')).length, 2);
  assert.equal(lines.filter((l) => l.includes('"titre": "Date"') || l.includes('"titre": "Chercher un fichier"')).length, 2);
  const { panneau, fautes } = validerPanneau(MODELE_PANNEAU);
  assert.deepEqual(fautes, []);
  assert.deepEqual(panneau, {
    nom: 'Mon panneau', icone: '★', dossier: '~', env: {}, rafraichir_s: 60,
    blocs: [
      { type: 'etat', titre: 'Disque', commande: ['df', '-h', '/'] },
      { type: 'boutons', titre: 'Ordres', ordres: [
        { titre: 'Date', commande: ['date'], saisie: false, stdin: false, aide: '', affichage: 'message', champ: '', delai_s: 60 },
        { titre: 'Chercher un fichier', commande: ['find', '.', '-maxdepth', '2', '-iname', '*{saisie}*'], saisie: true,
          stdin: false, aide: 'Partie du nom', affichage: 'texte', champ: '', delai_s: 60 },
      ] },
    ],
  });
});

test('state output reads as keyed rows, details and headings', () => {
  assert.deepEqual(lireEtat('Disque : 42 %\r\n  - détail\n\n   autre \nServices\n : vide\na : b : c\n'), [
    { cle: 'Disque', valeur: '42 %', details: ['détail', 'autre'] },
    { cle: null, valeur: 'Services', details: [': vide'] },
    { cle: 'a', valeur: 'b : c', details: [] },
  ]);
  // An indented first line has no entry to join: it is an entry of its own.
  assert.deepEqual(lireEtat('  - seul\n : x'), [{ cle: null, valeur: '- seul', details: [': x'] }]);
});

test('the failure message of a run', () => {
  const r = (o) => ({ code: 0, sortie: '', erreurs: '', duree_ms: 1, delai_depasse: false, ...o });
  const cases = [
    [r({}), null],
    [r({ code: null, delai_depasse: true }), 'Arrêté après 30 s sans réponse.'],
    [r({ code: 2, erreurs: ' non \n', sortie: 'sortie' }), 'non'],
    [r({ code: 1, erreurs: '  ', sortie: ' sortie ' }), 'sortie'],
    [r({ code: 3 }), 'Code de retour 3'],
    [r({ code: null }), 'Code de retour ?'],
    [r({ code: 1, erreurs: 'é'.repeat(2500) }), 'é'.repeat(2000)],
  ];
  for (const [answer, want] of cases) assert.equal(messageEchec(answer, 30), want, JSON.stringify(answer).slice(0, 80));
});

test('a key picked out of JSON output', () => {
  const cases = [
    ['{"url":"https://x","n":1}', 'url', 'https://x'],
    ['{"info":{"a":1,"b":[2]}}', 'info', '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}'],
    ['{"n":null}', 'n', 'null'],
    ['pas du JSON', 'url', 'pas du JSON'],
    ['["url"]', 'url', '["url"]'],
    ['{"autre":1}', 'url', '{"autre":1}'],
    ['{"url":"x"}', '', '{"url":"x"}'],
    ['"url"', 'url', '"url"'],
  ];
  for (const [out, champ, want] of cases) assert.equal(extraireChamp(out, champ), want, `${out} / ${champ}`);
});

test('inputs of a run: shown, put in the words, or given on standard input', () => {
  assert.equal(apercuSaisie('a'.repeat(100)), `${'a'.repeat(80)}…`);
  assert.equal(apercuSaisie('b'.repeat(80)), 'b'.repeat(80));
  assert.equal(apercuSaisie('🙂'.repeat(81)), `${'🙂'.repeat(80)}…`);
  const words = { commande: ['grep', '-e', '{saisie}', 'x{saisie}y{saisie}'], stdin: false };
  assert.deepEqual(commandeDeLOrdre(words, "a b '$& $1"), {
    commande: ['grep', '-e', "a b '$& $1", "xa b '$& $1ya b '$& $1"], stdin: null,
  });
  assert.deepEqual(commandeDeLOrdre({ commande: ['wc', '{saisie}'], stdin: true }, 'un\ndeux'),
    { commande: ['wc', '{saisie}'], stdin: 'un\ndeux\n' });
  assert.equal(derniereLigne('un\ndeux  \n\n  \n'), 'deux');
  assert.equal(derniereLigne(' \n'), null);
});

test('the model panel in another language: its texts translated, the rest as written', () => {
  const shown = { 'Mon panneau': 'My "panel"', Disque: 'Disk', Ordres: 'Orders', Date: 'Date', 'Chercher un fichier': 'Find a file',
    'Partie du nom': 'Part of the name' };
  const text = modelePanneau((s) => shown[s] ?? s);
  const { panneau, fautes } = validerPanneau(text);
  assert.deepEqual(fautes, []);
  const french = validerPanneau(MODELE_PANNEAU).panneau;
  assert.equal(panneau.nom, 'My "panel"');
  assert.deepEqual(panneau.blocs.map((b) => b.titre), ['Disk', 'Orders']);
  assert.deepEqual(panneau.blocs[1].ordres.map((o) => [o.titre, o.aide]), [['Date', ''], ['Find a file', 'Part of the name']]);
  assert.deepEqual({ ...panneau, nom: '', blocs: [] }, { ...french, nom: '', blocs: [] });
  assert.deepEqual(panneau.blocs[1].ordres.map((o) => o.commande), french.blocs[1].ordres.map((o) => o.commande));
  assert.equal(text.split('\n').length, MODELE_PANNEAU.split('\n').length);
  assert.equal(modelePanneau((s) => s), MODELE_PANNEAU);
});

// ---------------------------------------------------------------- long outputs

const bytes = (t) => Buffer.byteLength(t, 'utf8');
const loneHalf = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

test('a view of an output: whole while short, else both ends and the bytes between', () => {
  const o = (debut, omis = 0, fin = '') => ({ debut, omis, fin });
  // max 16 characters, lines of 6.
  const cases = [
    ['short', o('un\ndeux\n'), ['un\ndeux\n']],
    ['empty', o(''), []],
    ['long line cut', o('abcdefghij\nxy'), ['abcdef', 4, '\nxy']],
    ['cut lines keep their line feeds', o('abcdefg\nhijklmn\n'), ['abcdef', 1, '\nhijklm', 1, '\n']],
    ['halves on line feeds', o('1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n'), ['1\n2\n3\n4\n', 8, '\n9\n10\n11\n']],
    ['left out by the core', o('a\nb\nc', 1000, 'x\ny\nz\n'), ['a\nb\n', 1003, '\ny\nz\n']],
    ['one line left out by the core', o('aaaaaaaaaa', 100, 'zzzzzzzzzz'), ['aaaaaa', 108, '\nzzzzzz']],
    ['first half cut within its line', o('aaaaaaaaaa', 100, 'z\nzz'), ['aaaaaa', 106, '\nzz']],
    ['characters counted in bytes', o('éééééééé', 10, 'ùùùùùùùù'), ['éééééé', 18, '\nùùùùùù']],
  ];
  for (const [name, out, want] of cases) assert.deepEqual(vue(out, 16, 6), want, name);
});

test('a view never splits a character and counts every byte it leaves out', () => {
  const parts = ['a', 'é', '🙂', '\n', 'mot ', '\u4e2d'];
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const text = (n) => Array.from({ length: n }, () => parts[rand(parts.length)]).join('');
  const shownAndCounted = (pieces) => [pieces.filter((p) => typeof p === 'string'),
    pieces.filter((p) => typeof p === 'number').reduce((a, b) => a + b, 0)];
  for (let i = 0; i < 500; i++) {
    const out = { debut: text(rand(60)), omis: rand(3) === 0 ? 0 : 1 + rand(500), fin: '' };
    if (out.omis > 0) out.fin = text(rand(60));
    const max = 4 + rand(30), ligne = 1 + rand(10);
    const where = JSON.stringify({ out, max, ligne });
    const m = moities(out, max, ligne);
    assert.equal(bytes(m.tete) + m.omis + bytes(m.queue), bytes(out.debut) + out.omis + bytes(out.fin), where);
    if (out.omis === 0 && out.debut.length <= max) assert.deepEqual(m, { tete: out.debut, omis: 0, queue: '' }, where);
    else assert.ok(m.tete.length <= max / 2 && m.queue.length <= Math.max(max / 2, ligne + 1), where);
    for (const t of [m.tete, m.queue]) {
      assert.doesNotMatch(t, loneHalf, where);
      const pieces = lignesCoupees(t, ligne);
      const [shown, counted] = shownAndCounted(pieces);
      assert.ok(pieces.every((p) => p !== '' && p !== 0), where);
      assert.equal(bytes(shown.join('')) + counted, bytes(t), where);
      for (const p of shown) {
        assert.doesNotMatch(p, loneHalf, where);
        assert.ok(p.split('\n').every((l) => l.length <= ligne), where);
      }
    }
  }
  assert.equal(octetsUtf8('aé🙂\u4e2d\uD800'), 1 + 2 + 4 + 3 + 3);
});

test('the last line of a long output, and its failure message', () => {
  const o = (debut, omis = 0, fin = '') => ({ debut, omis, fin });
  const cases = [
    ['whole', o('un\ndeux\n\n'), ['deux']],
    ['blank', o(' \n'), null],
    ['long', o('x\nabcdefghij\n'), ['abcdef', 4]],
    ['in the kept end', o('a', 50, 'b\nfin\n\n'), ['fin']],
    ['begun before the kept end', o('a', 50, 'bcdefghijk\n'), [54, 'efghijk'.slice(-6)]],
    ['kept end blank', o('a', 50, '\n \n'), [50]],
  ];
  for (const [name, out, want] of cases) assert.deepEqual(derniereLigneVue(out, 6), want, name);

  const answer = { code: 1, sortie: 'début', erreurs: 'e'.repeat(10), erreurs_omis: 3000000, erreurs_fin: 'fin', duree_ms: 1, delai_depasse: false };
  assert.deepEqual(sortieDe(answer, 'erreurs'), { debut: 'e'.repeat(10), omis: 3000000, fin: 'fin' });
  assert.deepEqual(sortieDe(answer, 'sortie'), { debut: 'début', omis: 0, fin: '' });
  assert.equal(messageEchec(answer, 30), `${'e'.repeat(10)}\n… 3000000 octets non affichés\nfin`);
  assert.equal(messageEchec({ ...answer, erreurs: ' ' }, 30, undefined, (n) => `[${n}]`), '[3000000]\nfin');
  assert.equal(enTexte(['a\n', 12, '\nb'], (n) => `<${n}>`), 'a\n<12>\nb');
});

test('the line the core puts in a long document or log', () => {
  const cases = [
    ['a\n\n… 12 octets non affichés\n', false, { texte: 'a\n', omis: 12 }],
    ['… 12 octets non affichés\nb\nc', true, { texte: 'b\nc', omis: 12 }],
    ['… 12 octets non affichés\nb', false, { texte: '… 12 octets non affichés\nb', omis: 0 }],
    ['a\n\n… 12 octets non affichés\n', true, { texte: 'a\n\n… 12 octets non affichés\n', omis: 0 }],
    ['rien', true, { texte: 'rien', omis: 0 }],
  ];
  for (const [text, journal, want] of cases) assert.deepEqual(omisDuFichier(text, journal), want, text);
});
