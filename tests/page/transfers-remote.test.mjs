// Transfers with a server in the page, against OpenSSH's sshd and pyftpdlib
// reached through the real connect flow: the transfer tab from the terminal
// menu, an upload and a download from its buttons with their cards and the
// trees refreshed by "qvl-changed", a cancel from a card, drags out of remote
// files, and a copy within the server through the local disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clientEntry, connectClient, connectKeyClient, openClientPage, waitStatus, writeClients,
} from './clients-support.mjs';
import { startFtpd } from './ftpd.mjs';
import { startSshd } from './sshd.mjs';

/** A local folder "ici" with site/css/a.css and site/index.html, and the
 *  server's folder `remoteFs` with notes.txt. */
function prepareFiles(homeDir, remoteFs) {
  const local = path.join(homeDir, 'ici');
  fs.mkdirSync(path.join(local, 'site', 'css'), { recursive: true });
  fs.writeFileSync(path.join(local, 'site', 'css', 'a.css'), 'a{}');
  fs.writeFileSync(path.join(local, 'site', 'index.html'), '<p>');
  fs.mkdirSync(remoteFs);
  fs.writeFileSync(path.join(remoteFs, 'notes.txt'), 'notes');
  return local;
}

/** Opens the transfer tab from the terminal menu with its trees, and the
 *  workspace's own trees, at `local` and `remote`; answers the tab and its
 *  row locator row(side, path) (side 1 local, 2 server). */
async function openTransferTab(page, label, local, remote) {
  await page.click('.workspace:not(.hidden) .plus');
  assert.equal(await page.locator('#term-transfert-label').textContent(), `Transferts ⇄ ${label}`);
  await page.click('#term-transfert');
  const tab = page.locator('.workspace:not(.hidden) .tab-content:not(.hidden) .xfer');
  await tab.waitFor();
  await page.evaluate(async ([l, r]) => {
    const { workspaces } = window.__tarnelPage;
    const t = workspaces.activeTab();
    const ws = workspaces.state.current;
    await Promise.all([t.left.setRoot(l), t.right.setRoot(r), ws.localTree.setRoot(l), ws.remoteTree.setRoot(r)]);
  }, [local, remote]);
  const row = (side, p) => tab.locator(`.xfer-col:nth-child(${side}) .row[data-path="${p}"]`);
  return { tab, row };
}

/** Waits until the workspace's tree of that side (local or remote) shows `p`. */
function workspaceTreeShows(page, remote, p) {
  return page.waitForFunction(([r, p]) => {
    const ws = window.__tarnelPage.workspaces.state.current;
    return !!(r ? ws.remoteTree : ws.localTree).el.querySelector(`.row[data-path="${CSS.escape(p)}"]`);
  }, [remote, p], { polling: 50, timeout: 15000 });
}

/** An upload of the local "site" folder and a download of the server's
 *  "notes.txt" from the tab's buttons: the cards, the status line, and on
 *  each side both the tab's tree and the workspace's tree showing the copy. */
async function sendAndFetch(page, { tab, row }, { label, local, remote, remoteFs }) {
  const server = await page.evaluate(async () => {
    const { core, workspaces } = window.__tarnelPage;
    window.__changes = [];
    await core.listen('qvl-changed', (e) => window.__changes.push(e.payload));
    return workspaces.activeTab().right.backend.id;
  });
  await row(1, path.join(local, 'site')).click();
  await tab.locator('.xfer-btn', { hasText: 'Envoyer →' }).click();
  await row(2, `${remote}/site`).waitFor({ timeout: 15000 });
  await workspaceTreeShows(page, true, `${remote}/site`);
  assert.equal(fs.readFileSync(path.join(remoteFs, 'site', 'css', 'a.css'), 'utf8'), 'a{}');
  assert.equal(fs.readFileSync(path.join(remoteFs, 'site', 'index.html'), 'utf8'), '<p>');
  await page.locator('#transfers .tr-card.ended').first().waitFor();
  assert.equal(await page.locator('#transfers .tr-card .tr-info').first().textContent(), `Terminé · 2 fichiers, 6 o vers ${label}`);
  await waitStatus(page, 'Envoyé : site');

  await row(2, `${remote}/notes.txt`).click();
  await tab.locator('.xfer-btn', { hasText: '← Télécharger' }).click();
  await row(1, path.join(local, 'notes.txt')).waitFor({ timeout: 15000 });
  await workspaceTreeShows(page, false, path.join(local, 'notes.txt'));
  assert.equal(fs.readFileSync(path.join(local, 'notes.txt'), 'utf8'), 'notes');
  await waitStatus(page, 'Téléchargé : notes.txt');
  // Each side heard of its new entry from the core.
  assert.deepEqual(await page.evaluate(() => window.__changes), [
    { backend: server, path: `${remote}/site` },
    { backend: 'local', path: path.join(local, 'notes.txt') },
  ]);
}

test('the transfer tab sends and fetches; a drag out fetches first and needs the button held', async () => {
  const sshd = await startSshd();
  const env = await openClientPage();
  const { page, host, errors } = env;
  try {
    const remote = path.join(sshd.dir, 'srv');
    const local = prepareFiles(env.homeDir, remote);
    await connectKeyClient(page, host, sshd, 'Srv');

    const opened = await openTransferTab(page, 'Srv', local, remote);
    const { tab, row } = opened;
    const header = await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      return [t.kind, t.labelEl.textContent, t.header.title];
    });
    assert.deepEqual(header, ['transfer', '⇄ Srv', 'Transferts entre cet ordinateur et Srv']);
    const heads = await tab.locator('.xfer-head').evaluateAll((hs) => hs.map((h) => [
      h.querySelector('.label').textContent,
      [...h.querySelectorAll('.xfer-btn')].map((b) => `${b.textContent}|${b.title}`),
    ]));
    assert.deepEqual(heads, [
      ['Cet ordinateur', ['Envoyer →|Envoyer la sélection dans le dossier affiché à droite', '↻|Actualiser']],
      ['Srv', ['← Télécharger|Télécharger la sélection dans le dossier affiché à gauche', '↻|Actualiser']],
    ]);
    assert.deepEqual(await tab.locator('.xfer-tree').evaluateAll((ts) => ts.map((t) => [t.getAttribute('role'), t.getAttribute('aria-label')])),
      [['tree', 'Cet ordinateur'], ['tree', 'Srv']]);

    await sendAndFetch(page, opened, { label: 'Srv', local, remote, remoteFs: remote });

    // A drag out whose button is no longer held when the fetch ends: the
    // message, and no drag.
    const dragOut = () => page.evaluate(async (p) => {
      const { transfers, workspaces } = window.__tarnelPage;
      const b = workspaces.activeTab().right.backend;
      await transfers.startDragOut(b, [{ path: p, is_dir: false }]);
    }, path.join(remote, 'notes.txt'));
    await dragOut();
    assert.equal(await page.locator('#st-msg').textContent(),
      'Bouton relâché avant la fin de la copie : glisse à nouveau, ou utilise « Télécharger ».');
    assert.equal((await host.calls()).filter((c) => c.name === 'shell:drag_out').length, 0);

    // With the button held, the drag carries the fetched copy and the image.
    const box = await row(2, path.join(remote, 'notes.txt')).boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await dragOut();
    await page.mouse.up();
    const drags = (await host.calls()).filter((c) => c.name === 'shell:drag_out');
    assert.equal(drags.length, 1);
    const [fetched] = drags[0].args.paths;
    const cache = path.join(env.homeDir, '.cache', 'ch.vorkant.tarnel');
    assert.equal(path.dirname(path.dirname(fetched)), path.join(cache, 'glisser'));
    assert.equal(path.basename(fetched), 'notes.txt');
    assert.equal(fs.readFileSync(fetched, 'utf8'), 'notes');
    assert.equal(drags[0].args.icon, path.join(cache, 'glisser-icone.png'));
    assert.equal(fs.statSync(drags[0].args.icon).size, 1532);

    // Within one server (an Alt-drag): a fetch, then an upload.
    await page.evaluate(async ([f, to]) => {
      const { transfers, workspaces } = window.__tarnelPage;
      const b = workspaces.activeTab().right.backend;
      await transfers.startCopy(b, [{ path: f, is_dir: false }], b, to);
    }, [path.join(remote, 'notes.txt'), path.join(remote, 'site')]);
    await waitStatus(page, 'Copie depuis Srv…');
    await waitStatus(page, 'Envoyé : notes.txt');
    assert.equal(fs.readFileSync(path.join(remote, 'site', 'notes.txt'), 'utf8'), 'notes');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
  }
});

test('over FTP: the tab sends and fetches, and a card cancels its transfer', async () => {
  const ftpd = await startFtpd();
  const env = await openClientPage({
    prepare: (home) => writeClients(home, [clientEntry({
      id: 'f', name: 'Vitrine', protocol: 'ftp', host: '127.0.0.1', port: ftpd.port, user: 'bob', path: '/', ftp_tls: 'aucun',
    })]),
  });
  const { page, errors } = env;
  try {
    const remoteFs = path.join(ftpd.root, 'srv');
    const local = prepareFiles(env.homeDir, remoteFs);
    await connectClient(page, 'Vitrine', 'pw-bob');
    const opened = await openTransferTab(page, 'Vitrine', local, '/srv');
    await sendAndFetch(page, opened, { label: 'Vitrine', local, remote: '/srv', remoteFs });

    // With the server silent the transfer cannot go past its preparation:
    // "×" on its card cancels it, and once the server answers again nothing
    // is sent. The server answers again only once the core has the cancel:
    // the click sends it without waiting, and a server let go earlier can
    // take the whole file before it arrives.
    fs.writeFileSync(path.join(local, 'gros.bin'), Buffer.alloc(1 << 20, 7));
    ftpd.pause();
    await page.evaluate(async (file) => {
      const { transfers, workspaces } = window.__tarnelPage;
      const b = workspaces.activeTab().right.backend;
      await transfers.startTransfer(b, true, [{ path: file, is_dir: false }], '/srv');
    }, path.join(local, 'gros.bin'));
    const card = page.locator('#transfers .tr-card', { has: page.locator('.tr-name', { hasText: 'gros.bin' }) });
    await card.and(page.locator('[data-state="preparation"]')).waitFor();
    assert.equal(await card.locator('.tr-x').getAttribute('title'), 'Annuler');
    await page.evaluate(() => { window.__tarnelCommandLog = []; });
    await card.locator('.tr-x').click();
    // The page's requests reach the core in order over one connection and
    // the cancel runs as it is received: once a request sent after it is
    // answered, the core has it.
    const sent = await page.evaluate(() => window.__tarnelCommandLog);
    assert.ok(sent.some(([name]) => name === 'transfer_cancel'), JSON.stringify(sent));
    await page.evaluate(() => window.__tarnelPage.core.invoke('test_window'));
    ftpd.resume();
    await card.and(page.locator('[data-state="annule"]')).waitFor({ timeout: 15000 });
    assert.equal(await card.locator('.tr-info').textContent(), 'Annulé');
    assert.equal(await card.locator('.tr-x').getAttribute('title'), 'Fermer');
    assert.equal(fs.existsSync(path.join(remoteFs, 'gros.bin')), false);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await ftpd.stop();
  }
});
