// The translation engine with the page's real tables: language choice, tr,
// trText (patterns, nesting, longest first) and translateDom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';

test('language choice', async () => {
  await withShell(async ({ page }) => {
    const cases = [
      [null, ['pt-BR', 'it-IT'], 'it'],
      [null, ['pt-BR'], 'en'],
      ['es', ['de-AT'], 'de'],
      ['it', ['de-CH'], 'it'],
      [null, ['fr-CH', 'en'], 'fr'],
      [null, ['DE-ch'], 'de'],
      [null, [], 'en'],
    ];
    const got = await page.evaluate(
      (cs) => cs.map(([stored, langs]) => window.__tarnelPage.i18n.chooseLanguage(stored, langs)),
      cases,
    );
    assert.deepEqual(got, cases.map((c) => c[2]));
    assert.deepEqual(
      await page.evaluate(() => window.__tarnelPage.i18n.LANGUAGES.map((l) => l[0])),
      ['fr', 'de', 'it', 'en'],
    );
  });
});

test('the stored language wins and fixes the page locale', async () => {
  await withShell({ storage: { langue: 'de' }, locale: 'en-US' }, async ({ page }) => {
    const r = await page.evaluate(() => {
      const { core } = window.__tarnelPage;
      return [core.pageLanguage, core.pageLocale, core.tr('Fermer'), document.querySelector('[data-panel="search"]').title];
    });
    assert.deepEqual(r, ['de', 'de-CH', 'Schliessen', 'Suchen']);
    // Only the page's own table is fetched; another comes when asked for, and
    // a code without a table gives none.
    const tablesFetched = () => page.evaluate(() => performance.getEntriesByType('resource')
      .map((e) => /\/i18n-(fr|de|it|en)\.js$/.exec(e.name)?.[1]).filter(Boolean));
    assert.deepEqual(await tablesFetched(), ['de']);
    const other = await page.evaluate(async () => {
      const { tables } = window.__tarnelPage;
      const it = new Map(await tables.loadTable('it'));
      return [it.get('Fermer'), await tables.loadTable('xx'), await tables.loadTable('__proto__')];
    });
    assert.deepEqual(other, ['Chiudi', [], []]);
    assert.deepEqual(await tablesFetched(), ['de', 'it']);
  });
  await withShell({ storage: { langue: 'es' }, locale: 'it-IT' }, async ({ page }) => {
    assert.equal(await page.evaluate(() => window.__tarnelPage.core.pageLanguage), 'it');
  });
});

test('tr and trText in English and French', async () => {
  await withShell(async ({ page }) => {
    const r = await page.evaluate(async () => {
      const { i18n, tables } = window.__tarnelPage;
      const en = i18n.makeTranslator('en', await tables.loadTable('en'));
      const fr = i18n.makeTranslator('fr', []);
      return {
        filled: en.tr('Connexion à {} impossible : {}', 'srv1', 'hôte introuvable'),
        nested: en.trText('Connexion FTP impossible : identifiants refusés'),
        longest: en.trText('Connexion à srv1 perdue, reconnexion impossible : hôte introuvable'),
        shorter: en.trText('Connexion à srv1 impossible : délai'),
        already: en.trText('Cannot connect to srv1: host not found'),
        unknown: en.trText('Phrase française sans clé ni modèle'),
        exact: en.trText('Prêt'),
        noArgs: en.tr('{} non enregistré'),
        leftover: en.tr('{} non enregistré', 2, 'en trop'),
        missingArg: en.tr('Connexion à {} impossible : {}', 'srv1'),
        multiline: en.trText('Connexion FTP impossible : ligne 1\nligne 2'),
        frKey: fr.tr('Ouverture impossible : {}', 'hôte introuvable'),
        frText: fr.trText('Connexion FTP impossible : identifiants refusés'),
        empty: en.trText(''),
        // A value holding "{}" is inserted as it is, never filled again.
        braces: en.tr('Connexion à {} impossible : {}', '{}', 'x'),
      };
    });
    assert.deepEqual(r, {
      filled: 'Cannot connect to srv1: host not found',
      nested: 'Cannot connect over FTP: credentials rejected',
      longest: 'Connection to srv1 lost, cannot reconnect: host not found',
      shorter: 'Cannot connect to srv1: délai',
      already: 'Cannot connect to srv1: host not found',
      unknown: 'Phrase française sans clé ni modèle',
      exact: 'Ready',
      noArgs: '{} unsaved',
      leftover: '2 unsaved',
      missingArg: 'Cannot connect to srv1: {}',
      multiline: 'Cannot connect over FTP: ligne 1\nligne 2',
      frKey: 'Ouverture impossible : hôte introuvable',
      frText: 'Connexion FTP impossible : identifiants refusés',
      empty: '',
      braces: 'Cannot connect to {}: x',
    });
  });
});

test('patterns: short keys are not patterns, literal parts are escaped, earlier pieces are shortest', async () => {
  await withShell(async ({ page }) => {
    const r = await page.evaluate(() => {
      const { i18n } = window.__tarnelPage;
      const t = i18n.makeTranslator('en', [
        ['Erreur : {}', 'Error: {}'],
        ['Fichier (15 s) {} ? {}.', 'File (15 s) {} ? {}.'],
        ['Copie de {} vers {} faite', 'Copy of {} to {} done'],
        ['Le serveur a dit : {}', 'The server said: {}'],
        ['Le serveur a dit : {} vers {}', 'Server said: {} to {}'],
      ]);
      return [
        t.trText('Erreur : x'),
        t.tr('Erreur : {}', 'x'),
        t.trText('Fichier (15 s) a ? b.'),
        t.trText('Fichier 15 s a ? b.'),
        t.trText('Copie de a vers b vers c faite'),
        t.trText('Le serveur a dit : a vers b'),
      ];
    });
    assert.deepEqual(r, [
      'Erreur : x',
      'Error: x',
      'File (15 s) a ? b.',
      'Fichier 15 s a ? b.',
      'Copy of a to b vers c done',
      'Server said: a to b',
    ]);
  });
});

test('translateDom in German keeps spaces, digits and empty attributes and shows shortcut symbols in words', async () => {
  await withShell(async ({ page }) => {
    const r = await page.evaluate(async () => {
      const { i18n, tables } = window.__tarnelPage;
      const de = i18n.makeTranslator('de', await tables.loadTable('de'));
      const fr = i18n.makeTranslator('fr', []);
      const root = document.createElement('div');
      root.title = 'Fermer';
      root.innerHTML =
        '<span>  Local  </span><b>×</b><i>⌘</i><em>42</em>' +
        '<button title="" aria-label="Fermer" placeholder="Pas une clé">Connexion à {} impossible : {}</button>' +
        '<input placeholder="Filtrer les clients…">';
      const copy = root.cloneNode(true);
      de.translateDom(root);
      fr.translateDom(copy);
      return { de: root.outerHTML, fr: copy.innerHTML };
    });
    assert.equal(
      r.de,
      '<div title="Fermer"><span>  Lokal  </span><b>×</b><i>Strg</i><em>42</em>' +
        '<button title="" aria-label="Schliessen" placeholder="Pas une clé">Verbindung zu {} nicht möglich: {}</button>' +
        '<input placeholder="Clients filtern…"></div>',
    );
    assert.equal(
      r.fr,
      '<span>  Local  </span><b>×</b><i>Ctrl</i><em>42</em>' +
        '<button title="" aria-label="Fermer" placeholder="Pas une clé">Connexion à {} impossible : {}</button>' +
        '<input placeholder="Filtrer les clients…">',
    );
  });
});

test('the static page is translated at start-up', async () => {
  await withShell({ storage: { langue: 'en' } }, async ({ page }) => {
    const r = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      local: document.querySelector('#panel-local .panel-title').textContent,
      filter: document.getElementById('remote-filter').placeholder,
      search: document.getElementById('search-q').placeholder,
      add: document.getElementById('ws-add').getAttribute('aria-label'),
      empty: document.querySelector('.group .empty p').textContent,
      hint: document.querySelector('#term-menu .kbd').textContent,
    }));
    assert.equal(r.local, 'Local');
    assert.equal(r.search, 'Search…  (Return)');
    assert.equal(r.hint, 'Ctrl+Shift+`');
    assert.notEqual(r.filter, 'Filtrer les clients…');
    assert.notEqual(r.add, 'Nouvel espace de travail local');
    assert.notEqual(r.empty, 'Aucun onglet.');
  });
});

// Numbers follow the page's language: English groups with commas and writes
// a decimal point, French (Swiss) groups with a narrow space and writes a
// comma; the document's language is the page's.
test('numbers, sizes and speeds in the page language; <html lang> follows it', async () => {
  const cases = [
    ['en', { lang: 'en', size: '137 KB (140,429 bytes)', speed: '3.3 MB/s', small: '1.0 KB', big: '3072 TB' }],
    ['fr', { lang: 'fr', size: '137 Ko (140\u202f429 octets)', speed: '3,3 Mo/s', small: '1,0 Ko', big: '3072 To' }],
    ['de', { lang: 'de', size: "137 KB (140'429 Bytes)", speed: '3.3 MB/s', small: '1.0 KB', big: '3072 TB' }],
  ];
  for (const [langue, expected] of cases) {
    await withShell({ storage: { langue }, locale: 'en-US' }, async ({ page }) => {
      const got = await page.evaluate(() => {
        const { core, fileActions } = window.__tarnelPage;
        return {
          lang: document.documentElement.lang,
          size: fileActions.sizeText(140429),
          speed: `${core.formatSize(3.3 * 1024 * 1024)}/s`,
          small: core.formatSize(1024),
          big: fileActions.sizeText(3 * 1024 ** 5).split(' (')[0],
        };
      });
      assert.deepEqual(got, expected, langue);
    });
  }
});

// Quotation marks and the colon as each language writes them, in texts the
// page puts together itself and in a core error the status line shows.
test("quotation marks and colons in the page language", async () => {
  const cases = [
    ['en', { names: '“a”, “b”, “c” and 2 others', status: 'Unreadable archive: invalid tar header' }],
    ['fr', { names: '« a », « b », « c » et 2 autres', status: 'Archive illisible : en-tête tar invalide' }],
    ['de', { names: '«a», «b», «c» und 2 weitere', status: 'Archiv nicht lesbar: ungültiger tar-Header' }],
    ['it', { names: '«a», «b», «c» e 2 altri', status: 'Archivio illeggibile: intestazione tar non valida' }],
  ];
  for (const [langue, expected] of cases) {
    await withShell({ storage: { langue }, locale: 'en-US' }, async ({ page }) => {
      const got = await page.evaluate(() => {
        const { core, transfers } = window.__tarnelPage;
        core.showStatus('Archive illisible : en-tête tar invalide', true);
        return {
          names: transfers.clashNames(['a', 'b', 'c', 'd', 'e']),
          status: document.getElementById('st-msg').textContent,
        };
      });
      assert.deepEqual(got, expected, langue);
    });
  }
});
