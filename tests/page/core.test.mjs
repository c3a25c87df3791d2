// The page's layer over the core: back ends and wrappers (the exact command
// names and keys reach the real core), path operations and the status line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';

test('back-end ids, kinds and the commands with their keys', async () => {
  await withShell(async ({ page }) => {
    const r = await page.evaluate(async () => {
      const { core } = window.__tarnelPage;
      const sftp = core.remoteBackend('sftp', 3, 'Production', core.connectionKind('sftp'));
      const ftp = core.remoteBackend('ftp', 1, 'Site', core.connectionKind('ftp', 'aucun'));
      const ftps = core.remoteBackend('ftp', 2, 'Site', core.connectionKind('ftp', 'sans-verif'));
      const verified = core.connectionKind('ftp', 'verifie');
      const calls = [];
      const run = async (label, fn) => {
        const from = window.__tarnelCommandLog.length;
        let error = null;
        try {
          await fn();
        } catch (e) {
          error = e;
        }
        // The folder-watch loop (watch_dirs), the update check, 5 s after
        // start (version_disponible), and the file tree listing its own
        // folder (again when the watch reports a change, or late at start on
        // a loaded machine) call on their own clock.
        const log = window.__tarnelCommandLog.slice(from)
          .filter(([name, args]) => name !== 'watch_dirs' && name !== 'version_disponible' &&
            !(name === 'list_dir' && !args.path.startsWith('/absent-tarnel/')));
        calls.push([label, log, typeof error]);
      };
      const lb = core.localBackend;
      await run('local list', () => lb.list('/absent-tarnel/a'));
      await run('local info', () => lb.info('/absent-tarnel/a'));
      await run('local open', () => lb.openExternal('/absent-tarnel/a'));
      await run('local extract', () => lb.archiveExtract('/absent-tarnel/a.zip'));
      await run('local write', () => lb.write('/absent-tarnel/a', 'x', 'latin-1', 5));
      await run('local remove', () => lb.remove('/absent-tarnel/a'));
      await run('sftp read', () => sftp.read('/r'));
      await run('sftp rename', () => sftp.rename('/r', '/s'));
      await run('sftp part', () => sftp.readPart('/r', true));
      await run('ftp delete', () => ftp.remove('/r'));
      await run('ftp quicklook', () => ftp.quicklook('/b.epub'));
      await run('ftp extract', () => ftp.archiveExtract('/b.zip', '/tmp/x'));
      await run('ftp open', () => ftp.openExternal('/b', '/usr/bin/app'));
      await run('connect', () => core.api.connect('ftp', 'c1', null));
      await run('spawn', () => core.api.ptySpawn(80, 24, '/w'));
      return {
        ids: [lb.id, sftp.id, ftp.id, ftps.id],
        kinds: [lb.kind, sftp.kind, ftp.kind, ftps.kind, verified],
        remote: [lb.remote, sftp.remote],
        labels: [lb.label, sftp.label],
        calls,
      };
    });
    assert.deepEqual(r.ids, ['local', 'sftp:3', 'ftp:1', 'ftp:2']);
    assert.deepEqual(r.kinds, ['Local', 'SFTP', 'FTP', 'FTPS', 'FTPS']);
    assert.deepEqual(r.remote, [false, true]);
    assert.deepEqual(r.labels, ['local', 'Production']);
    const expected = {
      'local list': [['list_dir', { path: '/absent-tarnel/a' }]],
      'local info': [['file_info', { protocol: 'local', conn: null, path: '/absent-tarnel/a' }]],
      'local open': [['open_external', { protocol: 'local', conn: null, label: 'local', path: '/absent-tarnel/a', appPath: null }]],
      'local extract': [['archive_extract', { protocol: 'local', conn: null, label: 'local', path: '/absent-tarnel/a.zip', into: null }]],
      'local write': [['write_file', { path: '/absent-tarnel/a', content: 'x', encoding: 'latin-1', expectedMtime: 5 }]],
      'local remove': [['delete_path', { path: '/absent-tarnel/a' }]],
      'sftp read': [['sftp_read', { conn: 3, path: '/r' }]],
      'sftp rename': [['sftp_rename', { conn: 3, from: '/r', to: '/s' }]],
      'sftp part': [['sftp_read_part', { conn: 3, path: '/r', fin: true }]],
      'ftp delete': [['ftp_delete', { conn: 1, path: '/r' }]],
      'ftp quicklook': [['quicklook', { protocol: 'ftp', conn: 1, label: 'Site', path: '/b.epub' }]],
      'ftp extract': [['archive_extract', { protocol: 'ftp', conn: 1, label: 'Site', path: '/b.zip', into: '/tmp/x' }]],
      'ftp open': [['open_external', { protocol: 'ftp', conn: 1, label: 'Site', path: '/b', appPath: '/usr/bin/app' }]],
      connect: [['ftp_connect', { clientId: 'c1', password: null }]],
      spawn: [['pty_spawn', { cols: 80, rows: 24, cwd: '/w', program: null, args: null }]],
    };
    for (const [label, log] of r.calls) assert.deepEqual(log, expected[label], label);
  });
});

test('a failing command reaches the caller with the core text unchanged', async () => {
  await withShell(async ({ page }) => {
    // The test host's echo command answers its argument as an error text.
    const errs = await page.evaluate(async () => {
      const { core } = window.__tarnelPage;
      const out = [];
      for (const text of ['CONFLIT', 'TROP_GROS:123']) {
        try {
          await core.invoke('test_fail', { text });
        } catch (e) {
          out.push(e);
        }
      }
      try {
        await core.remoteBackend('webdav', 1, 'x', 'X').list('/');
      } catch (e) {
        out.push(typeof e === 'string' && e.includes('webdav_list'));
      }
      return out;
    });
    assert.deepEqual(errs, ['CONFLIT', 'TROP_GROS:123', true]);
  });
});

test('path operations', async () => {
  await withShell(async ({ page }) => {
    const cases = [
      ['parentPath', ['/data/site/a.php'], '/data/site'],
      ['parentPath', ['/srv'], '/'],
      ['parentPath', ['/'], '/'],
      ['parentPath', ['/data/site/'], '/data/site'],
      ['baseName', ['/data/site/a.php'], 'a.php'],
      ['baseName', ['/data/site/'], ''],
      ['baseName', ['nom'], 'nom'],
      ['joinPath', ['/', 'x'], '/x'],
      ['joinPath', ['/srv', 'x'], '/srv/x'],
      ['joinPath', ['/data/site/', 'a'], '/data/site/a'],
      ['tildeHome', ['/home/ana/www'], '~/www'],
      ['tildeHome', ['/Users/ana'], '~'],
      ['tildeHome', ['/homeland/ana'], '/homeland/ana'],
    ];
    const got = await page.evaluate(
      (cs) => cs.map(([fn, args]) => window.__tarnelPage.core[fn](...args)),
      cases,
    );
    assert.deepEqual(got, cases.map((c) => c[2]));
  });
});

test('status line: 4 s, errors 10 s, a newer message restarts the delay', async () => {
  await withShell({ clock: true }, async ({ page }) => {
    // Far enough ahead to stay in the future while the call travels, even on
    // a loaded machine (pausing at a time already past throws).
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
    const st = () =>
      page.evaluate(() => {
        const el = document.getElementById('st-msg');
        return [el.textContent, el.title, el.classList.contains('error')];
      });
    await page.evaluate(() => window.__tarnelPage.core.showStatus('Premier <b>'));
    assert.deepEqual(await st(), ['Premier <b>', 'Premier <b>', false]);
    await page.clock.runFor(1000);
    await page.evaluate(() => window.__tarnelPage.core.showStatus('Second'));
    await page.clock.runFor(3999);
    assert.deepEqual(await st(), ['Second', 'Second', false]);
    await page.clock.runFor(1);
    // Only the text is emptied: the tooltip and the class stay.
    assert.deepEqual(await st(), ['', 'Second', false]);

    await page.evaluate(() => window.__tarnelPage.core.showStatus('Échec', true));
    await page.clock.runFor(9999);
    assert.deepEqual(await st(), ['Échec', 'Échec', true]);
    await page.clock.runFor(1);
    assert.deepEqual(await st(), ['', 'Échec', true]);
    await page.evaluate(() => window.__tarnelPage.core.showStatus('Suite'));
    assert.deepEqual(await st(), ['Suite', 'Suite', false]);
  });
});
