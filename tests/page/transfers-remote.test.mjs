// Transfers with an SFTP server in the page, against OpenSSH's sshd reached
// through the real connect flow: the transfer tab from the terminal menu,
// an upload and a download from its buttons with their cards and the trees
// refreshed by "qvl-changed", drags out of remote files, and a copy within
// the server through the local disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connectSshd, openClientPage, waitStatus } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';

test('the transfer tab sends and fetches; a drag out fetches first and needs the button held', async () => {
  const sshd = await startSshd();
  const env = await openClientPage();
  const { page, host, errors } = env;
  try {
    const local = path.join(env.homeDir, 'ici');
    const remote = path.join(sshd.dir, 'srv');
    fs.mkdirSync(path.join(local, 'site', 'css'), { recursive: true });
    fs.writeFileSync(path.join(local, 'site', 'css', 'a.css'), 'a{}');
    fs.writeFileSync(path.join(local, 'site', 'index.html'), '<p>');
    fs.mkdirSync(remote);
    fs.writeFileSync(path.join(remote, 'notes.txt'), 'notes');

    await connectSshd(page, host, sshd);

    // The terminal menu's entry opens the tab.
    await page.click('.workspace:not(.hidden) .plus');
    assert.equal(await page.locator('#term-transfert-label').textContent(), 'Transferts ⇄ Srv');
    await page.click('#term-transfert');
    const tab = page.locator('.workspace:not(.hidden) .tab-content:not(.hidden) .xfer');
    await tab.waitFor();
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
    await page.evaluate(async ([l, r]) => {
      const t = window.__tarnelPage.workspaces.activeTab();
      await Promise.all([t.left.setRoot(l), t.right.setRoot(r)]);
    }, [local, remote]);
    const row = (side, p) => tab.locator(`.xfer-col:nth-child(${side}) .row[data-path="${p}"]`);

    // Upload: the card ends "fini", the right tree shows the new folder.
    await row(1, path.join(local, 'site')).click();
    await tab.locator('.xfer-btn', { hasText: 'Envoyer →' }).click();
    await row(2, path.join(remote, 'site')).waitFor({ timeout: 15000 });
    assert.equal(fs.readFileSync(path.join(remote, 'site', 'css', 'a.css'), 'utf8'), 'a{}');
    await page.locator('#transfers .tr-card.ended').first().waitFor();
    assert.equal(await page.locator('#transfers .tr-card .tr-info').first().textContent(), 'Terminé · 2 fichiers, 6 o vers Srv');
    await waitStatus(page, 'Envoyé : site');

    // Download into the left folder.
    await row(2, path.join(remote, 'notes.txt')).click();
    await tab.locator('.xfer-btn', { hasText: '← Télécharger' }).click();
    await row(1, path.join(local, 'notes.txt')).waitFor({ timeout: 15000 });
    assert.equal(fs.readFileSync(path.join(local, 'notes.txt'), 'utf8'), 'notes');
    await waitStatus(page, 'Téléchargé : notes.txt');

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
