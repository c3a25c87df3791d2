// The archive view of a viewer tab: its table and summary for ZIP, tar and
// single compressed files, its extraction buttons, the status texts and the
// "qvl-changed" announcement, and a listing failure. Archives are made here
// with python3's zipfile and GNU tar, and read by the real core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sharedHost, watchStatus, withShell } from './helpers.mjs';

const FR = { langue: 'fr' };

const ZIP = `
import sys, zipfile
members = [("sub/", b""), ("a.txt", b"a" * 10), ("sub/b.txt", b"b" * 2000), ("c.txt", b"c" * 1536)]
# Stored: each entry's size inside the archive is its own.
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data in members:
        z.writestr(zipfile.ZipInfo(name, (2025, 1, 1, 13, 26, 0)), data)
`;

async function folder() {
  const host = await sharedHost();
  const root = fs.mkdtempSync(path.join(host.home, 'archives-'));
  execFileSync('python3', ['-c', ZIP, path.join(root, 'docs.zip')]);
  fs.mkdirSync(path.join(root, 'site'));
  fs.writeFileSync(path.join(root, 'site', 'index.html'), '<h1>x</h1>');
  execFileSync('tar', ['-czf', 'site.tar.gz', 'site'], { cwd: root });
  fs.writeFileSync(path.join(root, 'notes.txt'), 'n'.repeat(3000));
  execFileSync('sh', ['-c', 'gzip -c notes.txt > notes.txt.gz && zip -q -P pw locked.zip notes.txt'], { cwd: root });
  fs.writeFileSync(path.join(root, 'broken.zip'), 'no archive here');
  return root;
}

// Opens the archive in a viewer tab of the current workspace and answers
// what its view shows.
function openArchive(page, file) {
  return page.evaluate(async (p) => {
    const P = window.__tarnelPage;
    const ws = P.workspaces.state.current;
    const tab = await P.open.openFile(ws, P.core.localBackend, p);
    window.__tab = tab;
    const end = Date.now() + 15000;
    while (!tab.content.querySelector('.archive-sum, .viewer-empty')) {
      if (Date.now() > end) throw new Error('nothing shown');
      await new Promise((r) => setTimeout(r, 20));
    }
    const c = tab.content;
    return {
      archive: c.classList.contains('archive'),
      sum: c.querySelector('.archive-sum > span')?.textContent ?? null,
      buttons: [...c.querySelectorAll('.archive-sum button')].map((b) => b.textContent),
      head: [...c.querySelectorAll('th')].map((th) => th.textContent),
      rows: [...c.querySelectorAll('tbody tr')].map((tr) => [tr.className, ...[...tr.cells].map((td) => td.textContent)]),
      empty: c.querySelector('.viewer-empty')?.textContent ?? null,
      status: tab.status(),
    };
  }, file);
}

test('the view of a ZIP, a gzip-compressed tar and a single compressed file', async () => {
  const root = await folder();
  await withShell({ storage: FR }, async ({ page, errors }) => {
    const zip = await openArchive(page, path.join(root, 'docs.zip'));
    assert.equal(zip.archive, true);
    assert.equal(zip.sum, "3 fichiers · 3,5 Ko une fois décompressés · 3,5 Ko dans l'archive");
    assert.deepEqual(zip.buttons, ['Décompresser ici']);
    assert.deepEqual(zip.head, ['Nom', 'Taille', 'Compressé', 'Modifié']);
    assert.equal(zip.rows.length, 4);
    assert.deepEqual(zip.rows[0], ['dir', 'sub/', '', '', '2025-01-01 13:26']);
    assert.deepEqual(zip.rows[1].slice(0, 3), ['', 'a.txt', '10 o']);
    assert.equal(zip.rows[1][3], '10 o');
    assert.deepEqual(zip.rows[3].slice(0, 3), ['', 'c.txt', '1,5 Ko']);
    assert.deepEqual(zip.status, { where: { remote: false, text: 'Local' }, lang: 'Archive', enc: '', pos: '' });

    const tar = await openArchive(page, path.join(root, 'site.tar.gz'));
    assert.equal(tar.sum, '1 fichier · 10 o une fois décompressé');
    assert.deepEqual(tar.rows.map((r) => [r[0], r[1], r[2], r[3]]), [['dir', 'site/', '', ''], ['', 'site/index.html', '10 o', '']]);
    assert.match(tar.rows[1][4], /^\d{4}-\d\d-\d\d \d\d:\d\d$/);

    const single = await openArchive(page, path.join(root, 'notes.txt.gz'));
    const packed = fs.statSync(path.join(root, 'notes.txt.gz')).size;
    assert.deepEqual(single.rows, [['', 'notes.txt', '2,9 Ko', `${packed} o`, '']]);
    assert.equal(single.sum, `1 fichier · 2,9 Ko une fois décompressé · ${packed} o dans l'archive`);

    await watchStatus(page);
    const broken = await openArchive(page, path.join(root, 'broken.zip'));
    assert.match(broken.empty, /^Pas d'aperçu : Archive illisible : .+/);
    await page.waitForFunction(() => window.__statusSeen.some(([s, e]) => e && s.startsWith('Affichage impossible : Archive illisible : ')));
    assert.deepEqual(errors, []);
  });
});

test('extracting from the view: status, "qvl-changed", and a failure that re-enables the button', async () => {
  const root = await folder();
  await withShell({ storage: FR }, async ({ page, errors }) => {
    await page.evaluate(() => {
      window.__changes = [];
      window.__tarnelPage.core.listen('qvl-changed', (e) => window.__changes.push(e.payload ?? e));
    });
    await watchStatus(page);
    await openArchive(page, path.join(root, 'docs.zip'));
    await page.evaluate(() => window.__tab.content.querySelector('.archive-sum button').click());
    const made = path.join(root, 'docs');
    await page.waitForFunction((m) => window.__changes.some((c) => c.path === m), made);
    assert.deepEqual(await page.evaluate(() => window.__changes), [{ backend: 'local', path: made }]);
    assert.deepEqual(fs.readdirSync(made).sort(), ['a.txt', 'c.txt', 'sub']);
    const seen = await page.evaluate(() => window.__statusSeen.map(([s]) => s));
    assert.ok(seen.includes('Décompression de « docs.zip »…'), seen.join('\n'));
    assert.ok(seen.includes(`« docs.zip » décompressé dans « ${made} »`), seen.join('\n'));

    // An encrypted entry lists but does not extract.
    await openArchive(page, path.join(root, 'locked.zip'));
    const r = await page.evaluate(async () => {
      const b = window.__tab.content.querySelector('.archive-sum button');
      b.click();
      const during = b.disabled;
      const end = Date.now() + 15000;
      while (b.disabled && Date.now() < end) await new Promise((res) => setTimeout(res, 20));
      return { during, after: b.disabled };
    });
    assert.deepEqual(r, { during: true, after: false });
    const failed = await page.evaluate(() => window.__statusSeen.filter(([, e]) => e).map(([s]) => s));
    assert.equal(failed.length, 1);
    assert.match(failed[0], /^Décompression impossible : entrée chiffrée/);
    assert.equal(await page.evaluate(() => window.__changes.length), 1);
    assert.deepEqual(errors, []);
  });
});

test('the actions of an archive by back end', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    const r = await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const { archiveActions } = P.archive;
      const labels = (b) => archiveActions(b, '/srv/a.zip', () => '/tmp/here').map((a) => a.label);
      return {
        local: labels(P.core.localBackend),
        sftp: labels(P.core.remoteBackend('sftp', 3, 'Srv', 'SFTP')),
        ftp: labels(P.core.remoteBackend('ftp', 1, 'Site', 'FTP')),
      };
    });
    assert.deepEqual(r, {
      local: ['Décompresser ici'],
      sftp: ['Décompresser sur le serveur', 'Décompresser sur cet ordinateur'],
      ftp: ['Décompresser sur cet ordinateur'],
    });
  });
});
