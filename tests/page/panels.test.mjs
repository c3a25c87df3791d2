// Command panels in the page against the real core: the sidebar buttons and
// the "Panneaux" dialog, panel files saved broken and fixed, the blocks of a
// panel tab with real commands and files, its refresh occasions under the
// test clock, and its buttons with their inputs and result cards.
import { afterEach, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openShell, statusSeen, watchStatus, withShell as withAnyShell } from './helpers.mjs';
import { startHost } from '../host/harness.mjs';
import { MODELE_PANNEAU } from '../../assets/js/panels/format.js';

const FR = { langue: 'fr' };
const TAB = '.workspace:not(.hidden) .tab-content.pan:not(.hidden)';

// Each test has a core of its own. On a shared one, the folder watching of
// the test before still follows the panel folder: the report of this test's
// panel files, sent once the folder has been quiet for a moment, could come
// after the page has loaded, and the list loaded again then rebuilds the open
// panel tab under the test (its result cards gone).
let testHost = null;
beforeEach(async () => { testHost = await startHost(); });
afterEach(async () => {
  const host = testHost;
  testHost = null;
  await host?.stop();
});

// The page asks for its folders to be watched a moment after it has loaded;
// a change made before that is never reported. The core takes requests in
// order: once a request sent after the page's one is answered, the panel
// folder is watched.
const withShell = (options, fn) => withAnyShell({ ...options, host: testHost }, async (env) => {
  await env.page.waitForFunction(() => window.__tarnelCommandLog.some(([name, args]) => name === 'watch_dirs' &&
    args.dirs.some((d) => d.endsWith('/ch.vorkant.tarnel/panneaux'))), null, { polling: 50 });
  await env.page.evaluate(() => window.__TARNEL__.invoke('home_dir'));
  return fn(env);
});

/** The panel folder of the test's host, emptied, with the given panels
 *  ({file name: object or text}). */
async function panelFiles(files = {}) {
  const dir = path.join(testHost.home, 'home/.config/ch.vorkant.tarnel/panneaux');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, v] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, name), typeof v === 'string' ? v : JSON.stringify(v, null, 2));
  }
  return dir;
}

/** A working folder under the host's home with the given files. */
async function workFolder(files = {}) {
  const dir = fs.mkdtempSync(path.join(testHost.home, 'atelier-'));
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);
  return dir;
}

const sideButtons = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#side-panneaux button'), (b) => ({
  text: b.textContent, label: b.getAttribute('aria-label'), title: b.title, fault: b.classList.contains('faute'),
  color: getComputedStyle(b).color,
})));

const activeTab = (page) => page.evaluate(() => {
  const t = window.__tarnelPage.workspaces.activeTab();
  return t ? { kind: t.kind, path: t.path ?? null, label: t.labelEl.textContent, title: t.header.title } : null;
});

/** Waits until the active tab is the editor of `file`. */
const untilEditorOf = (page, file) => page.waitForFunction((f) => {
  const t = window.__tarnelPage.workspaces.activeTab();
  return t && t.kind === 'editor' && t.path === f;
}, file, { polling: 50 });

/** Opens a panel through its sidebar button and waits for its first refresh. */
async function openPanel(page, nom) {
  await page.click(`#side-panneaux button[aria-label="${nom}"]`);
  await page.waitForFunction(() => {
    const t = window.__tarnelPage.workspaces.activeTab();
    return t && t.kind === 'panel' && t.dernier > 0 && !t.enCours;
  }, null, { polling: 50 });
}

test('no panels, then two panels made from the model in the dialog', async () => {
  const dir = await panelFiles();
  await withShell({ storage: FR }, async ({ page, errors }) => {
    assert.deepEqual(await sideButtons(page), []);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('side-panneaux')).borderLeftWidth), '0px');
    const openDialog = async () => {
      await page.click('.workspace:not(.hidden) .group .plus');
      await page.click('#term-panneaux');
      await page.waitForSelector('.dialog.pan-dialogue');
    };
    await openDialog();
    assert.equal(await page.textContent('.pan-dialogue .dialog-title'), 'Panneaux');
    assert.equal(await page.textContent('.pan-dialogue .pan-liste'), "Aucun panneau pour l'instant.");
    assert.ok(await page.evaluate(() => document.activeElement.textContent === 'Fermer'));
    await watchStatus(page);
    for (const name of ['mon-panneau.json', 'mon-panneau-2.json']) {
      if (!(await page.$('.pan-dialogue'))) await openDialog();
      await page.click('.pan-dialogue button:text-is("+ Nouveau panneau")');
      await untilEditorOf(page, path.join(dir, name));
      assert.equal(await page.$('.pan-dialogue'), null);
      assert.equal(fs.readFileSync(path.join(dir, name), 'utf8'), MODELE_PANNEAU);
    }
    assert.deepEqual((await statusSeen(page)).filter(([t]) => t.startsWith('Modèle créé')),
      Array(2).fill(['Modèle créé : adaptez-le, enregistrez, et son bouton apparaît dans la barre latérale.', false]));
    const buttons = await sideButtons(page);
    assert.deepEqual(buttons.map((b) => [b.text, b.label, b.fault]), [['★', 'Mon panneau', false], ['★', 'Mon panneau', false]]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('side-panneaux')).borderLeftWidth), '1px');

    await openDialog();
    const rows = await page.$$eval('.pan-dialogue .pan-entree', (rs) => rs.map((r) =>
      [...r.querySelectorAll('.pan-entree-texte > div'), r.querySelector('button')].map((e) => e.textContent)));
    assert.deepEqual(rows, [
      ['★  Mon panneau', path.join(dir, 'mon-panneau-2.json'), 'Modifier'],
      ['★  Mon panneau', path.join(dir, 'mon-panneau.json'), 'Modifier'],
    ].sort((a, b) => (a[1] < b[1] ? -1 : 1)));
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.pan-dialogue'), null);
    // "Modifier" closes the dialog and shows the file.
    await untilEditorOf(page, path.join(dir, 'mon-panneau-2.json'));
    await page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.active.requestClose(
      window.__tarnelPage.workspaces.activeTab()));
    await openDialog();
    await page.click('.pan-dialogue .pan-entree:has-text("mon-panneau.json") button');
    await untilEditorOf(page, path.join(dir, 'mon-panneau.json'));
    assert.equal(await page.$('.pan-dialogue'), null);
    assert.deepEqual(errors, []);
  });
});

test('a panel saved broken keeps its tab until it is fixed', async () => {
  const work = await workFolder();
  const dir = await panelFiles({
    'p.json': { nom: 'Alpha', dossier: work, rafraichir_s: 0, blocs: [{ type: 'etat', commande: ['printf', 'Nom : %s\n', 'Alpha'] }] },
  });
  const file = path.join(dir, 'p.json');
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await openPanel(page, 'Alpha');
    assert.deepEqual(await activeTab(page), { kind: 'panel', path: null, label: 'A Alpha', title: `Panneau Alpha (${file})` });
    assert.equal(await page.textContent(`${TAB} .pan-ligne dd`), 'Alpha');
    assert.equal(await page.textContent('#st-lang'), 'Panneau');

    await page.click(`${TAB} button:text-is("Modifier le panneau")`);
    await untilEditorOf(page, file);
    const save = (text) => page.evaluate(async (text) => {
      const t = window.__tarnelPage.workspaces.activeTab();
      t.view.dispatch({ changes: { from: 0, to: t.view.state.doc.length, insert: text } });
      return t.save();
    }, text);
    assert.equal(await save('{ "nom": "Alpha", '), true);
    await page.waitForFunction(() => document.querySelector('#side-panneaux button')?.textContent === '!', null, { polling: 50 });
    const [broken] = await sideButtons(page);
    assert.equal(broken.label, 'Panneau illisible : p.json');
    assert.equal(broken.title, 'Panneau illisible : p.json');
    assert.ok(broken.fault);
    assert.equal(broken.color, 'rgb(255, 123, 114)');
    // The open tab keeps its last valid form.
    const panelTab = () => page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.allTabs().find((x) => x.kind === 'panel');
      return { label: t.labelEl.textContent, value: t.content.querySelector('.pan-ligne dd')?.textContent };
    });
    assert.deepEqual(await panelTab(), { label: 'A Alpha', value: 'Alpha' });

    // Opening the broken panel says its fault and shows its file.
    await page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.reveal(
      window.__tarnelPage.workspaces.allTabs().find((x) => x.kind === 'panel')));
    await watchStatus(page);
    await page.click('#side-panneaux button');
    await untilEditorOf(page, file);
    const [[shown, isError]] = await statusSeen(page);
    assert.match(shown, /^Panneau p\.json : JSON invalide : \S/);
    assert.equal(isError, true);

    assert.equal(await save(JSON.stringify({ nom: 'Beta', dossier: work, rafraichir_s: 0,
      blocs: [{ type: 'etat', commande: ['printf', 'Nom : %s\n', 'Beta'] }] })), true);
    await page.waitForFunction(() => {
      const t = window.__tarnelPage.workspaces.allTabs().find((x) => x.kind === 'panel');
      return t.content.querySelector('.pan-ligne dd')?.textContent === 'Beta';
    }, null, { polling: 50 });
    assert.deepEqual(await panelTab(), { label: 'B Beta', value: 'Beta' });
    assert.deepEqual((await sideButtons(page)).map((b) => [b.text, b.label, b.fault]), [['B', 'Beta', false]]);
    assert.deepEqual(errors, []);
  });
});

test('state lines, documents and logs, shown as text or sanitised', async () => {
  const work = await workFolder({
    'doc.md': '# Notes\n\n<script>window.__pwned = 1</script>\n\n<img src="x" onerror="window.__pwned = 2">\n\n[ailleurs](https://example.invalid/)\n',
    'journal.log': 'l1\nl2\nl3\nl4\nl5\n\n',
  });
  const etat = 'Disque : 42 %\n  - détail\nServices\n<script>window.__pwned = 3</script>\n\u001b[31mrouge\u001b[0m\n';
  await panelFiles({
    'b.json': {
      nom: 'Blocs', dossier: work, rafraichir_s: 0, blocs: [
        { type: 'etat', titre: 'Machine', commande: ['printf', '%s', etat] },
        { type: 'document', fichier: 'doc.md' },
        { type: 'document', fichier: 'absent.md' },
        { type: 'journal', fichier: 'journal.log', lignes: 2 },
        { type: 'journal', fichier: 'rien.log' },
        { type: 'etat', commande: ['sh', '-c', 'echo "<img src=x onerror=window.__pwned=4>" >&2; exit 3'] },
        { type: 'etat', commande: ['nexistepas'] },
      ],
    },
  });
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await openPanel(page, 'Blocs');
    await page.waitForSelector(`${TAB} .pan-doc h1`);
    const got = await page.evaluate((sel) => {
      const zones = Array.from(document.querySelectorAll(`${sel} .pan-bloc`));
      const rows = Array.from(zones[0].querySelectorAll('.pan-ligne'), (r) => ({
        dt: r.querySelector('dt').textContent,
        dd: r.querySelector('dd')?.firstChild?.textContent ?? null,
        details: Array.from(r.querySelectorAll('li'), (li) => li.textContent),
        heading: r.classList.contains('pan-rubrique'),
      }));
      const log = zones[3].querySelector('pre');
      return {
        heading: zones[0].querySelector('h3').textContent,
        rows,
        doc: zones[1].querySelector('h1').textContent,
        img: zones[1].querySelector('img')?.getAttribute('onerror') ?? 'none',
        scripts: document.querySelectorAll(`${sel} script`).length,
        absent: zones[2].textContent,
        log: log.textContent,
        logAtEnd: log.scrollTop + log.clientHeight >= log.scrollHeight - 1,
        nothing: zones[4].textContent,
        failed: zones[5].querySelector('.pan-erreur').textContent,
        rejected: zones[6].querySelector('.pan-erreur').textContent,
        pwned: window.__pwned ?? null,
      };
    }, TAB);
    assert.deepEqual(got, {
      heading: 'Machine',
      rows: [
        { dt: 'Disque', dd: '42 %', details: ['détail'], heading: false },
        { dt: 'Services', dd: null, details: [], heading: true },
        { dt: '<script>window.__pwned = 3</script>', dd: null, details: [], heading: true },
        { dt: '\u001b[31mrouge\u001b[0m', dd: null, details: [], heading: true },
      ],
      doc: 'Notes',
      img: 'none',
      scripts: 0,
      absent: 'absent.md est vide ou absent.',
      log: 'l4\nl5',
      logAtEnd: true,
      nothing: "Rien pour l'instant.",
      failed: '<img src=x onerror=window.__pwned=4>',
      rejected: 'Commande introuvable : nexistepas',
      pwned: null,
    });
    // A link of a document does not take the page away.
    const before = page.url();
    await page.click(`${TAB} .pan-doc a`);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), '1');
    assert.deepEqual(errors, []);
  });
});

test('a panel refreshes on its occasions only', async () => {
  const work = await workFolder();
  const state = (word) => ({ type: 'etat', commande: ['printf', `${word} : %s\n`, 'x'] });
  await panelFiles({
    'a.json': { nom: 'Jamais', dossier: work, rafraichir_s: 0, blocs: [state('jamais'),
      { type: 'boutons', ordres: [{ titre: 'Oui', commande: ['true'] }, { titre: 'Non', commande: ['false'] }] }] },
    'b.json': { nom: 'Souvent', dossier: work, rafraichir_s: 5, blocs: [state('souvent')] },
  });
  await withShell({ storage: FR, clock: true }, async ({ page, errors }) => {
    const runs = (word) => page.evaluate((w) => window.__tarnelCommandLog
      .filter(([n, a]) => n === 'panneau_lancer' && a.commande[0] === 'printf' && a.commande[1].startsWith(`${w} :`)).length, word);
    const settled = (nom) => page.waitForFunction((n) => {
      const t = window.__tarnelPage.workspaces.allTabs().find((x) => x.kind === 'panel' && x.panneau.nom === n);
      return t && !t.enCours;
    }, nom, { polling: 50 });
    const reveal = (nom) => page.evaluate((n) => {
      const P = window.__tarnelPage.workspaces;
      P.state.current.layout.reveal(P.allTabs().find((x) => x.kind === 'panel' && x.panneau.nom === n));
    }, nom);
    const untilRuns = (word, n) => page.waitForFunction(([w, k]) => window.__tarnelCommandLog
      .filter(([c, a]) => c === 'panneau_lancer' && a.commande[0] === 'printf' && a.commande[1].startsWith(`${w} :`)).length === k, [word, n], { polling: 50 });

    await openPanel(page, 'Jamais');
    assert.equal(await runs('jamais'), 1);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // No timer: a long wait runs nothing (the folder watching ticks meanwhile).
    await page.clock.runFor(70000);
    assert.equal(await runs('jamais'), 1);

    await page.click(`${TAB} button:text-is("Actualiser")`);
    await settled('Jamais');
    assert.equal(await runs('jamais'), 2);

    // A button that succeeds refreshes; one that fails does not.
    await page.click(`${TAB} .pan-ordre:text-is("Non")`);
    await page.waitForSelector(`${TAB} .pan-carte.echec`);
    await page.click(`${TAB} .pan-ordre:text-is("Oui")`);
    await untilRuns('jamais', 3);
    await settled('Jamais');

    // Another panel comes forward, then this one again at once (shown within
    // 5 s: nothing). The other's timer refreshes it only while it is visible;
    // shown after more than 5 s, a panel refreshes.
    await openPanel(page, 'Souvent');
    assert.equal(await runs('souvent'), 1);
    await reveal('Jamais');
    assert.equal(await runs('jamais'), 3);
    await page.clock.runFor(10000);
    assert.equal(await runs('souvent'), 1);
    await reveal('Souvent');
    await untilRuns('souvent', 2);
    await settled('Souvent');
    await page.clock.runFor(5000);
    await untilRuns('souvent', 3);
    await settled('Souvent');
    await reveal('Jamais');
    await untilRuns('jamais', 4);
    await settled('Jamais');

    // A change in the working folder: one refresh 400 ms after the last
    // change, none while the last refresh is younger than 1500 ms.
    await page.clock.runFor(2000);
    await page.evaluate(() => {
      window.__fsSeen = 0;
      window.__tarnelPage.core.listen('fs-changed', () => { window.__fsSeen += 1; });
    });
    const change = async (name) => {
      const seen = await page.evaluate(() => window.__fsSeen);
      fs.writeFileSync(path.join(work, name), name);
      await page.waitForFunction((s) => window.__fsSeen > s, seen, { polling: 50 });
      await page.clock.runFor(200);
    };
    await change('un.txt');
    assert.equal(await runs('jamais'), 4);
    await page.clock.runFor(400);
    await untilRuns('jamais', 5);
    await settled('Jamais');
    await change('deux.txt');
    await page.clock.runFor(400);
    assert.equal(await runs('jamais'), 5);
    assert.deepEqual(errors, []);
  });
});

test('a panel in front of a workspace that comes forward refreshes', async () => {
  const work = await workFolder();
  await panelFiles({
    'a.json': { nom: 'Devant', dossier: work, rafraichir_s: 0, blocs: [{ type: 'etat', commande: ['printf', 'devant : %s\n', 'x'] }] },
  });
  await withShell({ storage: FR, clock: true }, async ({ page, errors }) => {
    const runs = () => page.evaluate(() => window.__tarnelCommandLog
      .filter(([n, a]) => n === 'panneau_lancer' && a.commande[1] === 'devant : %s\n').length);
    const untilRuns = (n) => page.waitForFunction((k) => window.__tarnelCommandLog
      .filter(([c, a]) => c === 'panneau_lancer' && a.commande[1] === 'devant : %s\n').length === k, n, { polling: 50 });
    const select = (i) => page.evaluate((k) => {
      const W = window.__tarnelPage.workspaces;
      W.selectWorkspace(W.state.workspaces[k]);
    }, i);
    await openPanel(page, 'Devant');
    assert.equal(await runs(), 1);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate((dir) => window.__tarnelPage.workspaces.newWorkspace('Autre', dir, false), work);
    // Back within 5 s: nothing; after more than 5 s away: one refresh.
    await select(0);
    await select(1);
    await page.clock.runFor(6000);
    assert.equal(await runs(), 1);
    await select(0);
    await untilRuns(2);
    assert.deepEqual(errors, []);
  });
});

test('buttons: inputs, displays, failures and the cards', async () => {
  const work = await workFolder();
  const json = '{"info":{"a":1},"t":"texte"}';
  const wait = (file, then = '') => ['sh', '-c', `while [ ! -e ${file} ]; do sleep 0.05; done${then}`];
  await panelFiles({
    'o.json': {
      nom: 'Ordres', dossier: work, rafraichir_s: 0, blocs: [
        { type: 'boutons', titre: 'Sorties', ordres: [
          { titre: 'Lent', commande: ['sleep', '5'], delai_s: 1 },
          { titre: 'Msg', commande: ['printf', '%s', 'un\ndeux\n\n\n'] },
          { titre: 'Objet', commande: ['printf', '%s', json], champ: 'info', affichage: 'texte' },
          { titre: 'Texte', commande: ['printf', '%s', json], champ: 't', affichage: 'texte' },
          { titre: 'Brut', commande: ['printf', '%s', 'pas du JSON'], champ: 'info', affichage: 'texte' },
          { titre: 'Ansi', commande: ['printf', '%s', '\u001b[31m<b>rouge</b>\u001b[0m'], affichage: 'texte' },
          { titre: 'Md', affichage: 'markdown', commande: ['printf', '%s',
            '# Titre\n\n<script>window.__pwned = 1</script><img src="x" onerror="window.__pwned = 2">'] },
        ] },
        { type: 'boutons', titre: 'Cartes', ordres: [
          { titre: 'Attente', commande: wait('fin', '; echo fini') },
          { titre: 'Vite', commande: ['true'] },
        ] },
        { type: 'boutons', titre: 'Saisies', ordres: [
          { titre: 'Écho', commande: ['printf', '%s', '{saisie}'] },
          { titre: 'Lignes', stdin: true, aide: 'Une par ligne', affichage: 'texte',
            commande: ['sh', '-c', 'cat; printf "[%s]" "$1"', 'sh', '{saisie}'] },
          { titre: 'Même', commande: wait('fin2') },
          { titre: 'Même', commande: wait('fin2') },
        ] },
      ],
    },
  });
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await openPanel(page, 'Ordres');
    await watchStatus(page);
    const block = (n) => `${TAB} .pan-bloc:nth-child(${n})`;
    const cards = (n) => page.$$eval(`${block(n)} .pan-carte`, (cs) => cs.map((c) => ({
      title: c.querySelector('.pan-carte-tete b').textContent,
      input: c.querySelector('.pan-carte-saisie')?.textContent ?? null,
      failed: c.classList.contains('echec'),
      running: c.classList.contains('en-cours'),
      body: c.querySelector('.pan-carte-corps').textContent,
    })));
    const run = async (n, titre) => {
      const before = (await cards(n)).length;
      await page.click(`${block(n)} .pan-ordre:text-is("${titre}")`);
      await page.waitForFunction(([sel, k]) => {
        const c = document.querySelectorAll(`${sel} .pan-carte`);
        return c.length >= Math.min(k + 1, 6) && !c[0].classList.contains('en-cours');
      }, [block(n), before], { polling: 50 });
      return (await cards(n))[0];
    };

    assert.deepEqual(await run(1, 'Lent'),
      { title: 'Lent', input: null, failed: true, running: false, body: 'Arrêté après 1 s sans réponse.' });
    assert.deepEqual((await run(1, 'Msg')).body, 'deux');
    assert.equal((await run(1, 'Objet')).body, '{\n  "a": 1\n}');
    assert.equal((await run(1, 'Texte')).body, 'texte');
    assert.equal((await run(1, 'Brut')).body, 'pas du JSON');
    assert.equal((await run(1, 'Ansi')).body, '\u001b[31m<b>rouge</b>\u001b[0m');
    await run(1, 'Md');
    const md = await page.evaluate((sel) => {
      const body = document.querySelector(`${sel} .pan-carte .pan-carte-corps`);
      return { h1: body.querySelector('h1')?.textContent, onerror: body.querySelector('img')?.getAttribute('onerror') ?? null,
        scripts: body.querySelectorAll('script').length, pwned: window.__pwned ?? null };
    }, block(1));
    assert.deepEqual(md, { h1: 'Titre', onerror: null, scripts: 0, pwned: null });
    assert.equal((await cards(1)).length, 6);
    const seen = await statusSeen(page);
    assert.deepEqual(seen.filter(([t]) => t.startsWith('Lent') || t.startsWith('Msg')),
      [['Lent : échec', true], ['Msg : deux', false]]);

    // A seventh run pushes out the oldest card, still running; its run goes on.
    await page.click(`${block(2)} .pan-ordre:text-is("Attente")`);
    const attente = `${block(2)} .pan-ordre >> nth=0`;
    assert.deepEqual(await page.$eval(`${block(2)} .pan-ordre`, (b) => [b.textContent, b.classList.contains('en-cours')]),
      ['Attente …', true]);
    for (let i = 0; i < 6; i++) await run(2, 'Vite');
    const six = await cards(2);
    assert.deepEqual(six.map((c) => c.title), Array(6).fill('Vite'));
    assert.equal(await page.locator(attente).getAttribute('class'), 'pan-ordre en-cours');
    fs.writeFileSync(path.join(work, 'fin'), '');
    await page.waitForFunction((sel) => !document.querySelector(sel).classList.contains('en-cours'),
      `${block(2)} .pan-ordre`, { polling: 50 });
    assert.equal(await page.locator(attente).textContent(), 'Attente');
    assert.ok((await statusSeen(page)).some(([t, e]) => t === 'Attente : fini' && !e));
    assert.deepEqual((await cards(2)).map((c) => c.title), Array(6).fill('Vite'));

    // An input of one line: Enter runs it; an empty one runs nothing.
    const echo = `${block(3)} .pan-ordre:text-is("Écho")`;
    await page.click(echo);
    const field = `${block(3)} .pan-form .pan-champ`;
    assert.deepEqual(await page.$eval(`${block(3)} .pan-form`, (f) => ({
      tag: f.querySelector('.pan-champ').tagName, placeholder: f.querySelector('.pan-champ').placeholder,
      focused: document.activeElement === f.querySelector('.pan-champ'), hint: f.querySelector('.small').textContent,
      spell: f.querySelector('.pan-champ').spellcheck,
    })), { tag: 'INPUT', placeholder: 'Texte pour « Écho »', focused: true, hint: 'Entrée pour lancer', spell: true });
    assert.equal(await page.$eval(echo, (b) => b.classList.contains('choisi')), true);
    await page.click(echo);
    assert.equal(await page.$eval(`${block(3)} .pan-form`, (f) => f.classList.contains('hidden')), true);
    assert.equal(await page.$eval(echo, (b) => b.classList.contains('choisi')), false);
    await page.click(echo);
    await page.fill(field, '   ');
    await page.press(field, 'Enter');
    assert.equal(await page.$eval(`${block(3)} .pan-form`, (f) => f.classList.contains('hidden')), false);
    assert.equal((await cards(3)).length, 0);
    await page.press(field, 'Escape');
    assert.equal(await page.$eval(`${block(3)} .pan-form`, (f) => f.classList.contains('hidden')), true);
    await page.click(echo);
    const long = `${'x'.repeat(99)}'`;
    await page.fill(field, `  ${long}  `);
    await page.press(field, 'Enter');
    await page.waitForFunction((sel) => document.querySelector(`${sel} .pan-carte:not(.en-cours)`), block(3), { polling: 50 });
    assert.deepEqual((await cards(3))[0], { title: 'Écho', input: `«${'x'.repeat(80)}…»`, failed: false, running: false, body: long });

    // Standard input: the text and one line feed; "{saisie}" stays as written.
    await page.click(`${block(3)} .pan-ordre:text-is("Lignes")`);
    assert.deepEqual(await page.$eval(`${block(3)} .pan-form`, (f) => [f.querySelector('.pan-champ').tagName,
      f.querySelector('.pan-champ').rows, f.querySelector('.pan-champ').placeholder, f.querySelector('.small').textContent]),
    ['TEXTAREA', 3, 'Une par ligne', 'Ctrl+Entrée pour lancer · une ligne par élément']);
    await page.fill(field, 'un\ndeux');
    await page.press(field, 'Control+Enter');
    await page.waitForFunction((sel) => document.querySelectorAll(`${sel} .pan-carte:not(.en-cours)`).length === 2, block(3), { polling: 50 });
    assert.equal((await cards(3))[0].body, 'un\ndeux\n[{saisie}]');

    // Two orders of one title: running the second marks the first button.
    await page.click(`${block(3)} .pan-ordre >> nth=3`);
    const marks = () => page.$$eval(`${block(3)} .pan-ordre`, (bs) => bs.slice(2).map((b) => [b.textContent, b.classList.contains('en-cours')]));
    assert.deepEqual(await marks(), [['Même …', true], ['Même', false]]);
    await page.click(`${block(3)} .pan-ordre >> nth=2`);
    fs.writeFileSync(path.join(work, 'fin2'), '');
    await page.waitForFunction((sel) => document.querySelectorAll(`${sel} .pan-carte.en-cours`).length === 0, block(3), { polling: 50 });
    assert.deepEqual(await marks(), [['Même', false], ['Même', false]]);
    assert.deepEqual(errors, []);
  });
});

test('a panel rebuilt while it refreshes fills its new blocks', async () => {
  const work = await workFolder();
  const text = (v) => JSON.stringify({ nom: 'Pendant', dossier: work, rafraichir_s: 0, blocs: [{ type: 'etat', commande: ['sh', '-c',
    'if [ -e hold ]; then while [ ! -e go ]; do sleep 0.05; done; fi; echo "Version : $0"', v] }] });
  const dir = await panelFiles({ 'r.json': text('v1') });
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await openPanel(page, 'Pendant');
    assert.equal(await page.textContent(`${TAB} .pan-ligne dd`), 'v1');
    fs.writeFileSync(path.join(work, 'hold'), '');
    await page.click(`${TAB} button:text-is("Actualiser")`);
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().enCours), true);
    fs.writeFileSync(path.join(dir, 'r.json'), text('v2'));
    await page.waitForFunction(() => window.__tarnelPage.workspaces.activeTab().panneau.blocs[0].commande[3] === 'v2',
      null, { polling: 50 });
    fs.writeFileSync(path.join(work, 'go'), '');
    await page.waitForFunction((sel) => document.querySelector(`${sel} .pan-ligne dd`)?.textContent === 'v2', TAB, { polling: 50 });
    assert.deepEqual(errors, []);
  });
});

test('an order with a time limit the runner cannot take fails alone; the panel opens', async () => {
  const work = await workFolder();
  const delais = [['Fraction', 1.5], ['Négatif', -1], ['Texte', '30'], ['Vrai', true]];
  await panelFiles({
    'd.json': {
      nom: 'Délais', dossier: work, rafraichir_s: 0, blocs: [
        { type: 'boutons', titre: 'Ordres', ordres: [
          ...delais.map(([titre, delai]) => ({ titre, commande: ['printf', 'non'], delai_s: delai })),
          { titre: 'Bon', commande: ['printf', 'oui'] },
        ] },
      ],
    },
  });
  await withShell({ storage: FR }, async ({ page, errors }) => {
    assert.deepEqual((await sideButtons(page)).map((b) => [b.label, b.fault]), [['Délais', false]]);
    await openPanel(page, 'Délais');
    const run = async (titre) => {
      await page.click(`${TAB} .pan-ordre:text-is("${titre}")`);
      await page.waitForFunction((t) => {
        const c = document.querySelector(`.pan-carte`);
        return c && c.querySelector('b').textContent === t && !c.classList.contains('en-cours');
      }, titre, { polling: 50 });
      return page.$eval(`${TAB} .pan-carte`, (c) => ({ failed: c.classList.contains('echec'), body: c.querySelector('.pan-carte-corps').textContent }));
    };
    for (const [titre] of delais) {
      const card = await run(titre);
      assert.equal(card.failed, true, titre);
      assert.ok(card.body.startsWith('panneau_lancer : argument « delaiS » invalide : '), `${titre}: ${card.body}`);
    }
    assert.deepEqual(await run('Bon'), { failed: false, body: 'oui' });
    assert.deepEqual(errors, []);
  });
});

/** The processes whose environment holds NAME=value. */
function marked(entry) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(entry)) pids.push(Number(name));
    } catch { /* gone, or not ours */ }
  }
  return pids;
}

async function until(what, done, ms) {
  const deadline = Date.now() + ms;
  while (!done()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

// The bytes of `seq 10000000`: nine one-digit lines, ninety of two digits...
const SEQ_BYTES = Array.from({ length: 7 }, (_, d) => 9 * 10 ** d * (d + 2)).reduce((a, b) => a + b, 0) + 9;
const LINE_BYTES = 50 * 1024 * 1024;

test('long outputs show both ends and what was left out; removing a card ends its command and what it left running', async () => {
  const work = await workFolder({
    'long.md': '# Début\n\n' + 'Un paragraphe assez long pour la suite.\n\n'.repeat(30000),
    'long.log': Array.from({ length: 600 }, (_, i) => `${i} ${'x'.repeat(200)}`).join('\n') + '\n',
  });
  const mark = `TARNEL_RUN_MARK=retrait-${process.pid}`;
  const oneLine = ['sh', '-c', `head -c ${LINE_BYTES} /dev/zero | tr '\\0' x`];
  await panelFiles({
    'l.json': {
      nom: 'Longues', dossier: work, rafraichir_s: 0, env: { TARNEL_RUN_MARK: mark.split('=')[1] }, blocs: [
        { type: 'etat', commande: ['seq', '300000'] },
        { type: 'document', fichier: 'long.md' },
        { type: 'journal', fichier: 'long.log', lignes: 500 },
        { type: 'boutons', ordres: [
          { titre: 'Seq', commande: ['seq', '10000000'], affichage: 'texte' },
          { titre: 'Ligne', commande: oneLine, affichage: 'texte' },
          { titre: 'Dernière', commande: oneLine, affichage: 'message' },
          { titre: 'Fin', commande: ['seq', '10000000'], affichage: 'message' },
          { titre: 'Md', commande: ['seq', '100000'], affichage: 'markdown' },
          { titre: 'Sans fin', commande: ['sh', '-c', 'exec yes'], affichage: 'texte', delai_s: 600 },
          { titre: 'Arrière', commande: ['sh', '-c', 'sleep 301 & echo parti'], affichage: 'texte', delai_s: 600 },
        ] },
      ],
    },
  });
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await openPanel(page, 'Longues');
    await watchStatus(page);
    // What a card or block shows: its text less the lines of what was left
    // out, and those lines' counts.
    const shown = (sel) => page.$eval(sel, (el) => {
      let text = '';
      const counts = [];
      for (const n of el.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) text += n.data;
        else if (n.classList.contains('pan-omis')) {
          const m = /^… ([\d\u202f\u00a0 ’']+) octets non affichés$/.exec(n.textContent);
          counts.push(m ? Number(m[1].replace(/\D/g, '')) : n.textContent);
        } else text += n.textContent;
      }
      return { text, counts, length: el.textContent.length };
    });
    const run = async (titre) => {
      await page.click(`${TAB} .pan-ordre:text-is("${titre}")`);
      await page.waitForFunction(([sel, t]) => {
        const c = document.querySelector(`${sel} .pan-carte`);
        return c && c.querySelector('b').textContent === t && !c.classList.contains('en-cours');
      }, [TAB, titre], { polling: 100, timeout: 120000 });
    };
    const body = `${TAB} .pan-carte .pan-carte-corps > *`;
    const bytes = (t) => Buffer.byteLength(t, 'utf8');

    // A state block: its first and last rows, the bytes between as a row.
    const rows = await page.$$eval(`${TAB} .pan-etat .pan-ligne dt`, (dts) => dts.map((d) => d.textContent));
    assert.ok(rows.length < 20000, `${rows.length} rows`);
    assert.deepEqual(rows.slice(0, 2), ['1', '2']);
    assert.equal(rows.at(-1), '300000');
    assert.equal(rows.filter((r) => r.includes('octets non affichés')).length, 1);

    // A long document: its start, then a paragraph for the rest; a long log:
    // its last whole lines under a line for the bytes before them.
    const doc = await page.$eval(`${TAB} .pan-document .pan-doc`, (d) => ({
      h1: d.querySelector('h1')?.textContent, omis: d.lastElementChild.className, last: d.lastElementChild.textContent,
      length: d.textContent.length,
    }));
    assert.equal(doc.h1, 'Début');
    assert.equal(doc.omis, 'pan-omis');
    assert.match(doc.last, /^… [\d\u202f\u00a0 ’']+ octets non affichés$/);
    assert.ok(doc.length < 70000, `${doc.length} characters`);
    const log = await shown(`${TAB} pre.pan-journal`);
    const logLines = log.text.split('\n').filter((l) => l !== '');
    assert.equal(log.counts.length, 1);
    assert.equal(logLines.at(-1), `599 ${'x'.repeat(200)}`);
    assert.ok(logLines.length < 500 && logLines.every((l, i) => l === `${600 - logLines.length + i} ${'x'.repeat(200)}`));
    assert.equal(bytes(log.text) - 1 + log.counts[0], fs.statSync(path.join(work, 'long.log')).size - 1);

    // Markdown: both ends, rendered apart.
    await run('Md');
    const md = await page.$eval(`${TAB} .pan-carte .pan-doc`, (d) => ({ omis: d.querySelectorAll('.pan-omis').length, length: d.textContent.length }));
    assert.equal(md.omis, 1);
    assert.ok(md.length < 20000, `${md.length} characters`);

    // 78 MB of lines: whole lines from the first and up to the last, the
    // count of the bytes between on a line of its own.
    await run('Seq');
    const seq = await shown(body);
    assert.equal(seq.counts.length, 1);
    assert.ok(seq.length < 70000, `${seq.length} characters shown`);
    const [before, after] = seq.text.split('\n\n');
    const numbers = (t) => t.split('\n').filter((l) => l !== '').map(Number);
    const first = numbers(before), last = numbers(after);
    assert.deepEqual(first, first.map((_, i) => i + 1));
    assert.deepEqual(last, last.map((_, i) => 10000000 - last.length + 1 + i));
    // The last line feed was trimmed, the one after the count added.
    assert.equal(bytes(seq.text) - 1 + seq.counts[0], SEQ_BYTES - 1);

    // One 50 MB line: its first and last characters.
    await run('Ligne');
    const line = await shown(body);
    assert.ok(line.length < 10000, `${line.length} characters shown`);
    assert.match(line.text, /^x+\nx+$/);
    assert.equal(bytes(line.text) - 1 + line.counts.reduce((a, b) => a + b, 0), LINE_BYTES);
    // As a message: the end of that last line, after the count of what was
    // left out before it since the start the core kept (1 MiB).
    await run('Dernière');
    const message = await shown(body);
    assert.match(message.text, /^x+$/);
    assert.equal(bytes(message.text) + message.counts[0], LINE_BYTES - 1048576);
    await run('Fin');
    assert.deepEqual(await shown(body), { text: '10000000', counts: [], length: 8 });
    assert.ok((await statusSeen(page)).some(([t, e]) => t === 'Fin : 10000000' && !e));

    // A command that prints without end, its card removed while it runs.
    await page.click(`${TAB} .pan-ordre:text-is("Sans fin")`);
    assert.ok(await until('started', () => marked(mark).length === 1, 10000), `${marked(mark).length} started`);
    const cards = await page.$$eval(`${TAB} .pan-carte`, (cs) => cs.length);
    await page.click(`${TAB} .pan-carte.en-cours .pan-retirer`);
    assert.equal(await page.$$eval(`${TAB} .pan-carte`, (cs) => cs.length), cards - 1);
    assert.ok(await until('ended', () => marked(mark).length === 0, 10000), `${marked(mark).length} left`);
    await page.waitForFunction((sel) => !document.querySelector(`${sel} .pan-ordre.en-cours`), TAB, { polling: 50 });
    assert.ok(!(await statusSeen(page)).some(([t]) => t.startsWith('Sans fin')));

    // An order that leaves a process in the background is answered when it
    // ends itself; what it left ends with its card.
    await run('Arrière');
    assert.equal((await shown(body)).text, 'parti');
    assert.equal(marked(mark).length, 1);
    await page.click(`${TAB} .pan-carte .pan-retirer`);
    assert.ok(await until('ended', () => marked(mark).length === 0, 10000), `${marked(mark).length} left`);
    assert.deepEqual(errors, []);
  });
});

test('panel runs end with the program: state and button runs, on quit and on SIGTERM', async () => {
  const cases = [
    ['etat', 'app_quit', false], ['etat', 'SIGTERM', true],
    ['bouton', 'app_quit', true], ['bouton', 'SIGTERM', false],
  ];
  for (const [kind, end, deaf] of cases) {
    const name = `${kind}/${end}`;
    const host = await startHost();
    try {
      const mark = `TARNEL_RUN_MARK=${kind}-${end}-${process.pid}`;
      const work = fs.mkdtempSync(path.join(host.home, 'atelier-'));
      // Something started in the background, and, for some, deaf to SIGTERM.
      const commande = ['sh', '-c', `${deaf ? "trap '' TERM; " : ''}sleep 41 & sleep 42`];
      const bloc = kind === 'etat'
        ? { type: 'etat', commande }
        : { type: 'boutons', ordres: [{ titre: 'Long', commande, delai_s: 120 }] };
      const dir = path.join(host.home, 'home/.config/ch.vorkant.tarnel/panneaux');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'p.json'), JSON.stringify({
        nom: 'Fin', dossier: work, rafraichir_s: 0, env: { TARNEL_RUN_MARK: mark.split('=')[1] }, blocs: [bloc],
      }));
      const { page, close } = await openShell({ storage: FR, host, viewport: { width: 1400, height: 900 } });
      try {
        if (kind === 'etat') {
          await page.click('#side-panneaux button[aria-label="Fin"]');
        } else {
          await openPanel(page, 'Fin');
          await page.click(`${TAB} .pan-ordre:text-is("Long")`);
        }
        assert.ok(await until('started', () => marked(mark).length >= 2, 10000), `${name}: ${marked(mark).length} started`);
        if (end === 'app_quit') await page.evaluate(() => { window.__TARNEL__.invoke('app_quit').catch(() => {}); });
        else host.proc.kill('SIGTERM');
        await host.exited;
        assert.ok(await until('ended', () => marked(mark).length === 0, 5000), `${name}: ${marked(mark).length} left`);
      } finally {
        await close();
      }
    } finally {
      await host.stop();
    }
  }
});
