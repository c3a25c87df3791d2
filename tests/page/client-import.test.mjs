// Importing and exporting clients from the sidebar's menu against the real
// core: the sources found on the machine, an SSH configuration chosen in the
// file dialog, an export read back in, and an import that fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { core, listShown, openClientPage, waitStatus } from './clients-support.mjs';

async function openImport(page) {
  await page.click('#import-btn');
  await page.click('#import-menu [data-import="importer"]');
  await page.waitForSelector('.overlay .import-dialog');
}

test('ssh configurations are imported, the list is exported and read back in', async () => {
  const env = await openClientPage({
    prepare: (home) => {
      fs.mkdirSync(path.join(home, '.ssh'), { recursive: true });
      fs.writeFileSync(path.join(home, '.ssh', 'config'),
        'Host web db\n  HostName 10.0.0.5\n  User deploy\nHost *\n  User nobody\n');
      fs.writeFileSync(path.join(home, 'autre.conf'), 'Host api\n  HostName api.test\n  Port 2222\n');
      fs.writeFileSync(path.join(home, 'cassee.json'), '[ {"id": 1 ');
    },
  });
  const { page, host, homeDir, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    // The empty list's own import button opens the dialog with the source found.
    await page.click('#remote-list button.big:has-text("Importer…")');
    await page.waitForSelector('.overlay .import-dialog');
    const shown = await page.evaluate(() => {
      const d = document.querySelector('.import-dialog');
      return {
        texts: [...d.querySelectorAll('p')].map((p) => p.textContent),
        sources: [...d.querySelectorAll('button.source')].map((b) => [b.textContent, b.title]),
        actions: [...d.querySelectorAll('.dialog-actions button')].map((b) => [b.textContent, b.className]),
        focus: document.activeElement.textContent,
      };
    });
    assert.deepEqual(shown, {
      texts: [
        'Importer des clients',
        'Trouvés sur cette machine. Un client déjà présent est mis à jour, sans perdre son dossier local ni son chiffrement.',
      ],
      sources: [['Configuration SSH (~/.ssh/config)2', path.join(homeDir, '.ssh', 'config')]],
      actions: [['Depuis un fichier…', 'left'], ['Annuler', '']],
      focus: 'Annuler',
    });
    await page.click('.import-dialog button.source');
    await waitStatus(page, '2 clients importés');
    assert.equal(await page.$('.overlay'), null);
    assert.deepEqual(await listShown(page), [
      '# Configuration SSH', 'db | deploy@10.0.0.5 | SFTP', 'web | deploy@10.0.0.5 | SFTP',
    ]);

    // A file chosen in the file dialog.
    await openImport(page);
    await host.queueDialog(path.join(homeDir, 'autre.conf'));
    await page.click('.import-dialog button:has-text("Depuis un fichier…")');
    await waitStatus(page, '1 client importé');
    assert.deepEqual(await listShown(page), [
      '# Configuration SSH', 'api | api.test | SFTP', 'db | deploy@10.0.0.5 | SFTP', 'web | deploy@10.0.0.5 | SFTP',
    ]);
    assert.equal(await page.textContent('#remote-count'), '3 clients · 3 SFTP');

    // Export, proposed as clients-tarnel.json with the JSON filter.
    const exported = path.join(homeDir, 'export.json');
    await host.queueDialog(exported);
    await page.click('#import-btn');
    await page.click('#import-menu [data-import="exporter"]');
    await waitStatus(page, '3 clients exportés, sans les mots de passe');
    const save = (await host.calls()).filter((c) => c.name === 'shell:dialog_save').pop();
    assert.equal(save.args.defaultPath, 'clients-tarnel.json');
    assert.deepEqual(save.args.filters, [{ name: 'JSON', extensions: ['json'] }]);
    const before = await core(page, 'clients_list');
    assert.deepEqual(JSON.parse(fs.readFileSync(exported, 'utf8')).map((c) => c.id), before.map((c) => c.id));

    // A removed client comes back with its id when the export is imported.
    await page.click('#remote-list .client >> text=api', { button: 'right' });
    await page.click('#ctx button.danger');
    await page.click('.overlay button.danger');
    await waitStatus(page, '« api » retiré de la liste');
    assert.equal((await listShown(page)).length, 3);
    await openImport(page);
    await host.queueDialog(exported);
    await page.click('.import-dialog button:has-text("Depuis un fichier…")');
    await waitStatus(page, '3 clients importés');
    assert.deepEqual(await core(page, 'clients_list'), before);
    assert.equal((await listShown(page)).length, 4);

    // A cancelled file dialog imports nothing; a broken list says why.
    await openImport(page);
    await page.click('.import-dialog button:has-text("Depuis un fichier…")');
    await page.waitForSelector('.overlay', { state: 'detached' });
    await openImport(page);
    await host.queueDialog(path.join(homeDir, 'cassee.json'));
    await page.click('.import-dialog button:has-text("Depuis un fichier…")');
    await page.waitForFunction(() => window.__statusSeen.some(([s, e]) => e && s.startsWith('Import impossible : Liste Tarnel illisible : ')));
    assert.deepEqual(await core(page, 'clients_list'), before);

    // Escape closes the import dialog.
    await openImport(page);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay', { state: 'detached' });
    // The menu hides on a press outside it.
    await page.click('#import-btn');
    assert.equal(await page.isVisible('#import-menu'), true);
    await page.mouse.click(700, 400);
    assert.equal(await page.isVisible('#import-menu'), false);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
  }
});
