// Transfers in the page against the real core: size texts, the clash
// question and a local copy that refreshes the tree, the transfer cards fed
// by "transfert" events, and a drag-out whose button was released during the
// fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openShell } from './helpers.mjs';
import { project, shellOn } from './editor-helpers.mjs';

const status = (page) => page.locator('#st-msg').evaluate((el) => [el.textContent, el.classList.contains('error')]);

test('size and place texts', async () => {
  const env = await openShell({ storage: { langue: 'fr' } });
  try {
    const r = await env.page.evaluate(() => {
      const { formatSize, placeText, clashNames } = window.__tarnelPage.transfers;
      const { localBackend, remoteBackend } = window.__tarnelPage.core;
      return {
        sizes: [0, 500.4, 1023, 1024, 1536, 10240, 1048576, 5 * 1024 ** 4].map(formatSize),
        places: [
          placeText(localBackend, '/home/ann/site'),
          placeText(localBackend, '/Users/bob'),
          placeText(localBackend, '/srv/home/ann'),
          placeText(remoteBackend('sftp', 3, 'Srv', 'SFTP'), '/home/ann'),
        ],
        clashes: [clashNames(['a']), clashNames(['a', 'b', 'c']), clashNames(['a', 'b', 'c', 'd', 'e'])],
      };
    });
    assert.deepEqual(r.sizes, ['0 o', '500 o', '1023 o', '1,0 Ko', '1,5 Ko', '10 Ko', '1,0 Mo', '5120 Go']);
    assert.deepEqual(r.places, ['~/site', '~', '/srv/home/ann', 'Srv · /home/ann']);
    assert.deepEqual(r.clashes, ['« a »', '« a », « b », « c »', '« a », « b », « c » et 2 autres']);
  } finally {
    await env.close();
  }
});

test('a local copy asks before replacing four names, then copies and refreshes the tree', async () => {
  const dir = await project({
    'src/a.txt': 'A', 'src/b.txt': 'B', 'src/c.txt': 'C', 'src/d.txt': 'D', 'src/e.txt': 'E',
    'dst/a.txt': 'old', 'dst/b.txt': 'old', 'dst/c.txt': 'old', 'dst/d.txt': 'old',
  });
  const env = await shellOn(dir);
  const { page } = env;
  const copy = (target) => page.evaluate(([d, t]) => {
    const { transfers, core } = window.__tarnelPage;
    const items = ['a', 'b', 'c', 'd', 'e'].map((n) => ({ path: `${d}/src/${n}.txt`, is_dir: false }));
    window.__copied = transfers.startCopy(core.localBackend, items, core.localBackend, t);
  }, [dir, target]);
  const row = (p) => page.locator(`#tree-host .tree:not(.hidden) .row[data-path="${p}"]`);
  try {
    await row(`${dir}/dst`).click();
    await row(`${dir}/dst/a.txt`).waitFor();

    await copy(`${dir}/dst`);
    const message = page.locator('.overlay .dialog p');
    await message.waitFor();
    assert.equal(await message.textContent(),
      `« a.txt », « b.txt », « c.txt » et 1 autre existe déjà dans ${dir}/dst. Remplacer ? Le contenu des dossiers est fusionné.`);
    await page.locator('.overlay .dialog button', { hasText: 'Annuler' }).click();
    await page.evaluate(() => window.__copied);
    assert.equal(fs.readFileSync(`${dir}/dst/a.txt`, 'utf8'), 'old');
    assert.ok(!fs.existsSync(`${dir}/dst/e.txt`));

    await copy(`${dir}/dst`);
    await page.locator('.overlay .dialog button', { hasText: 'Remplacer' }).click();
    await page.evaluate(() => window.__copied);
    assert.deepEqual(await status(page), [`Copié dans ${dir}/dst`, false]);
    assert.equal(fs.readFileSync(`${dir}/dst/a.txt`, 'utf8'), 'A');
    // The page's own "qvl-changed" brings the new file into the tree.
    await row(`${dir}/dst/e.txt`).waitFor();

    // A folder that cannot be listed (it does not exist yet) asks nothing.
    await page.evaluate(async (d) => {
      const { transfers, core } = window.__tarnelPage;
      await transfers.startCopy(core.localBackend, [{ path: `${d}/src`, is_dir: true }], core.localBackend, `${d}/neuf/sous`);
    }, dir);
    assert.equal(await page.locator('.overlay .dialog').count(), 0);
    assert.deepEqual(await status(page), [`Copié dans ${dir}/neuf/sous`, false]);
    assert.equal(fs.readFileSync(`${dir}/neuf/sous/src/e.txt`, 'utf8'), 'E');

    // A failing copy: its text in the status line, as an error.
    await page.evaluate(async (d) => {
      const { transfers, core } = window.__tarnelPage;
      await transfers.startCopy(core.localBackend, [{ path: `${d}/src`, is_dir: true }], core.localBackend, `${d}/src/x`);
    }, dir);
    assert.deepEqual(await status(page), ['Transfert impossible : « src » ne peut pas être copié dans lui-même.', true]);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

const record = (over) => ({
  id: 1, upload: true, label: 'Srv', name: 'site', target: '/srv',
  done: 0, total: 0, files_done: 0, files_total: 0, current: '', state: 'preparation', error: null, ...over,
});

test('transfer cards follow the events: texts, speed, cancel, removal and late events', async () => {
  const env = await openShell({ storage: { langue: 'fr' }, clock: true });
  const { page, host } = env;
  const card = (id) => page.evaluate((id) => {
    const el = document.querySelector(`#transfers .tr-card[data-id="${id}"]`);
    if (!el) return null;
    const x = el.querySelector('.tr-x');
    return {
      dir: el.querySelector('.tr-dir').textContent,
      name: el.querySelector('.tr-name').textContent,
      title: el.querySelector('.tr-name').title,
      bar: el.querySelector('.tr-bar > span').style.width,
      info: el.querySelector('.tr-info').textContent,
      cls: ['error', 'ended'].filter((c) => el.classList.contains(c)),
      x: [x.textContent, x.title, x.disabled],
    };
  }, id);
  // Sends a record and waits until its card shows it (every record sent
  // this way changes the card's state or its line).
  const send = async (rec) => {
    const shown = (id) => {
      const el = document.querySelector(`#transfers .tr-card[data-id="${id}"]`);
      return el ? `${el.dataset.state}|${el.querySelector('.tr-info').textContent}` : null;
    };
    const before = await page.evaluate(shown, rec.id);
    await host.sendEvent('transfert', rec);
    await page.waitForFunction(([id, b]) => {
      const el = document.querySelector(`#transfers .tr-card[data-id="${id}"]`);
      const now = el ? `${el.dataset.state}|${el.querySelector('.tr-info').textContent}` : null;
      return now !== null && now !== b;
    }, [rec.id, before], { polling: 20 });
  };
  try {
    // The page's time stands still but for runFor.
    await page.clock.pauseAt(Date.now() + 60000);
    const panel = page.locator('#transfers');
    assert.deepEqual(await panel.evaluate((p) => [p.className, p.getAttribute('aria-live')]), ['hidden', 'polite']);

    await send(record({}));
    assert.deepEqual(await card(1), {
      dir: '↑', name: 'site', title: 'Vers Srv · /srv', bar: '0%', info: 'Préparation de la liste…', cls: [],
      x: ['×', 'Annuler', false],
    });
    assert.equal(await panel.evaluate((p) => p.classList.contains('hidden')), false);

    // No speed before the card is a second old.
    await send(record({ state: 'en_cours', done: 512, total: 2048, files_total: 3, current: 'a.txt' }));
    assert.equal((await card(1)).info, '0/3 fichiers · 512 o sur 2,0 Ko · a.txt');
    assert.equal((await card(1)).bar, '25%');
    await page.clock.runFor(1500);
    await send(record({ state: 'en_cours', done: 3072, total: 4096, files_done: 1, files_total: 3, current: 'b.txt' }));
    assert.equal((await card(1)).info, '1/3 fichiers · 3,0 Ko sur 4,0 Ko · 2,0 Ko/s · b.txt');

    // "×" on a running card asks the core to cancel and waits for the end.
    await page.evaluate(() => { window.__tarnelCommandLog = []; });
    await page.locator('#transfers .tr-card .tr-x').click();
    assert.deepEqual(await page.evaluate(() => window.__tarnelCommandLog), [['transfer_cancel', { id: 1 }]]);
    assert.equal((await card(1)).x[2], true);
    await send(record({ state: 'annule', done: 3072, total: 4096, files_done: 1, files_total: 3, current: 'b.txt' }));
    assert.deepEqual((await card(1)).cls, ['ended']);
    assert.deepEqual((await card(1)).x, ['×', 'Fermer', false]);
    assert.equal((await card(1)).info, 'Annulé');
    // A progress record after the end changes nothing.
    await host.sendEvent('transfert', record({ state: 'en_cours', done: 4000, total: 4096 }));
    await send(record({ id: 2, upload: false, name: 'vide', state: 'fini' }));
    assert.equal((await card(1)).info, 'Annulé');

    // A download ended with nothing to copy: a full bar.
    assert.deepEqual(await card(2), {
      dir: '↓', name: 'vide', title: 'Depuis Srv · /srv', bar: '100%', info: 'Terminé · 0 fichier, 0 o sur cet ordinateur',
      cls: ['ended'], x: ['×', 'Fermer', false],
    });
    assert.deepEqual(await status(page), ['Téléchargé : vide', false]);
    await send(record({ id: 3, name: 'n.txt', state: 'fini', done: 10, total: 10, files_done: 1, files_total: 1 }));
    assert.equal((await card(3)).info, 'Terminé · 1 fichier, 10 o vers Srv');
    assert.deepEqual(await status(page), ['Envoyé : n.txt', false]);

    await send(record({ id: 4, name: 'x', state: 'erreur', error: 'Connexion fermée' }));
    assert.deepEqual([(await card(4)).info, (await card(4)).cls], ['Erreur : Connexion fermée', ['error', 'ended']]);
    assert.deepEqual(await status(page), ['Transfert de « x » interrompu : Connexion fermée', true]);
    // Newest on top.
    assert.deepEqual(await page.locator('#transfers .tr-name').allTextContents(), ['x', 'n.txt', 'vide', 'site']);

    // Ended cards leave after 6 s, an error card stays until closed.
    await page.clock.runFor(6100);
    assert.deepEqual(await page.locator('#transfers .tr-name').allTextContents(), ['x']);
    await page.locator('#transfers .tr-x').click();
    assert.equal(await page.locator('#transfers .tr-card').count(), 0);
    assert.equal(await panel.evaluate((p) => p.classList.contains('hidden')), true);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});
