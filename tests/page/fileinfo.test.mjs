// File information and opening with another application: the presentation
// rules (badges, sizes, the dialog's rows, copying paths, the open-with menu's
// place), then the dialog and the opening against the real core, for a local
// folder and for a file on OpenSSH's sshd. A desktop entry in the host's own
// data folder records what it is asked to open; the host sees no system
// application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openShell } from './helpers.mjs';
import { connectKeyClient, openClientPage, waitStatus } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';

test('badges, sizes, rows of the information dialog and copied paths', async () => {
  const env = await openShell({ storage: { langue: 'fr' } });
  const { page } = env;
  try {
    const r = await page.evaluate(async () => {
      const { fileActions: F, core } = window.__tarnelPage;
      const badge = (name) => {
        const d = document.createElement('div');
        d.innerHTML = F.fileBadge(name);
        const b = d.firstElementChild;
        return b.classList.contains('fbadge') ? `${b.textContent} ${b.style.getPropertyValue('--c')}` : b.tagName.toLowerCase();
      };
      const rows = (backend, entry, info) => Object.fromEntries(F.infoRows(backend, entry, info));
      const file = { is_dir: false, size: 10, modified: null, created: null, mode: null, owner: null, items: null };
      const folder = (items) => ({ ...file, is_dir: true, size: null, items });
      const ftp = { remote: true, label: 'Site', kind: 'FTP' };
      return {
        badges: ['Makefile', '.env.local', 'app.TSX', 'photo.PNG', 'index.php', 'a.html', 'inconnu.qqq', 'sans'].map(badge),
        sizes: [0, 1023, 1024, 1536, 10240, 5 * 1024 ** 4, 3 * 1024 ** 5].map(F.sizeText),
        grouped: (10240).toLocaleString(core.pageLocale),
        contenu: [0, 1, 2].map((n) => rows(core.localBackend, { name: 'd', path: '/srv/d' }, folder(n)).Contenu),
        ftpNoTime: rows(ftp, { name: 'a.txt', path: '/www/a.txt' }, { ...file, modified: 0, mode: 'rw-r--r-- (644)', owner: '1000:100' }),
        local: rows(core.localBackend, { name: 'a.txt', path: '/home/alice/projet/a.txt' }, { ...file, modified: 1.7e12, created: 1.6e12 }),
        bashrc: rows(core.localBackend, { name: '.bashrc', path: '/Users/bob/.bashrc' }, file),
        makefile: rows(core.localBackend, { name: 'Makefile', path: '/Makefile' }, file),
      };
    });
    assert.deepEqual(r.badges, [
      'CFG #9aa0a6', 'ENV #9aa0a6', 'TSX #6aa7f8', 'IMG #e4bdfb', 'PHP var(--l-php, #a9a6f5)', '<> var(--l-html, #f7a072)', 'svg', 'svg',
    ]);
    const g = r.grouped;
    assert.deepEqual(r.sizes, [
      '0 octet', '1023 octets', `1,0 Ko (${(1024).toLocaleString('fr-CH').replace(/\s/u, g[2])} octets)`,
      `1,5 Ko (${(1536).toLocaleString('fr-CH').replace(/\s/u, g[2])} octets)`, `10 Ko (${g} octets)`,
      `5,0 To (${(5 * 1024 ** 4).toLocaleString('fr-CH').replace(/\s/gu, g[2])} octets)`,
      `3072 To (${(3 * 1024 ** 5).toLocaleString('fr-CH').replace(/\s/gu, g[2])} octets)`,
    ]);
    assert.match(g, /^10\s240$/u);
    assert.deepEqual(r.contenu, ['0 élément', '1 élément', '2 éléments']);
    // An FTP entry whose listing carried no time has no "Modifié" row.
    assert.deepEqual(Object.keys(r.ftpNoTime), ['Type', 'Emplacement', 'Taille', 'Droits', 'Propriétaire']);
    assert.equal(r.ftpNoTime.Emplacement, 'Site (FTP) · /www');
    // A local file: no rights or owner, a creation date, the home folder as "~".
    assert.deepEqual(Object.keys(r.local), ['Type', 'Emplacement', 'Taille', 'Modifié', 'Créé']);
    assert.equal(r.local.Emplacement, '~/projet');
    assert.equal(r.local.Type, 'Fichier .txt');
    assert.equal(r.bashrc.Type, 'Fichier .bashrc');
    assert.equal(r.bashrc.Emplacement, '~');
    assert.equal(r.makefile.Type, 'Fichier');
    assert.equal(r.makefile.Emplacement, '/');

    await page.evaluate(() => window.__tarnelPage.core.copyPaths(['/a', '/b', '/c']));
    assert.equal(await page.locator('#st-msg').textContent(), '3 chemins copiés');

    // The open-with menu beside its item, moved to its left at the window's edge.
    const spots = await page.evaluate(async () => {
      const { fileActions: F, core } = window.__tarnelPage;
      const place = (left, top) => {
        const item = document.createElement('button');
        item.textContent = 'Ouvrir avec';
        Object.assign(item.style, { position: 'fixed', left: `${left}px`, top: `${top}px`, width: '120px', height: '24px' });
        document.body.append(item);
        const menu = F.openWithMenu(core.localBackend, { name: 'a.txt', path: '/nulle-part/a.txt' }, item, () => {});
        const i = item.getBoundingClientRect();
        const m = menu.getBoundingClientRect();
        const out = { left: m.left - i.right, top: m.top - i.top, rightGap: i.left - m.right, z: getComputedStyle(menu).zIndex };
        item.remove();
        menu.remove();
        return out;
      };
      return [place(100, 100), place(window.innerWidth - 130, 100)];
    });
    assert.equal(spots[0].left, 2);
    assert.equal(spots[0].top, -6);
    assert.equal(spots[0].z, '55');
    assert.equal(spots[1].rightGap, 2);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

// A desktop entry that records each path it is asked to open, and fails
// while the file "fail" exists beside it.
function installHandler(home) {
  const dir = fs.mkdtempSync(path.join(home, 'handler-'));
  const log = path.join(dir, 'opened.log');
  const script = path.join(dir, 'handler.sh');
  fs.writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n[ -e '${dir}/fail' ] && exit 3\nexit 0\n`, { mode: 0o755 });
  const apps = path.join(home, '.local', 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'tarnel-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %f\nMimeType=text/plain;\nNoDisplay=true\n`);
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'mimeapps.list'), '[Default Applications]\ntext/plain=tarnel-test-opener.desktop\n');
  return {
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    fail: (on) => (on ? fs.writeFileSync(path.join(dir, 'fail'), '') : fs.rmSync(path.join(dir, 'fail'), { force: true })),
  };
}

test('the information dialog and opening, on local files and on an SFTP server', async () => {
  const share = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-share-'));
  fs.symlinkSync('/usr/share/mime', path.join(share, 'mime'));
  const sshd = await startSshd();
  let handler;
  const env = await openClientPage({
    env: { XDG_DATA_DIRS: share },
    prepare: (home) => { handler = installHandler(home); },
  });
  const { page, host, errors } = env;
  try {
    const dir = fs.mkdtempSync(path.join(env.homeDir, 'proj-'));
    for (const f of ['un/a', 'deux/a', 'deux/b']) {
      fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
      fs.writeFileSync(path.join(dir, f), 'x');
    }
    fs.mkdirSync(path.join(dir, 'vide'));
    fs.writeFileSync(path.join(dir, 'notes.txt'), 'n'.repeat(1024));

    // The dialog as shown: its icon, name and rows.
    const dialog = async (backend, entry) => {
      await page.evaluate(([b, e]) => {
        const P = window.__tarnelPage;
        const be = b === 'local' ? P.core.localBackend : P.workspaces.state.current.conn.backend;
        return P.fileActions.showFileInfo(be, e);
      }, [backend, entry]);
      await page.locator('.overlay .info-dialog').waitFor();
      const shown = await page.evaluate(() => {
        const d = document.querySelector('.overlay .info-dialog');
        const dt = [...d.querySelectorAll('.info-grid dt')].map((x) => x.textContent);
        const dd = [...d.querySelectorAll('.info-grid dd')].map((x) => x.textContent);
        return {
          ico: d.querySelector('.info-ico').textContent,
          name: d.querySelector('.info-name').textContent,
          rows: Object.fromEntries(dt.map((k, i) => [k, dd[i]])),
          buttons: [...d.querySelectorAll('.dialog-actions button')].map((b) => `${b.className}:${b.textContent}`),
          focus: document.activeElement.textContent,
        };
      });
      return shown;
    };
    for (const [name, text] of [['vide', '0 élément'], ['un', '1 élément'], ['deux', '2 éléments']]) {
      const d = await dialog('local', { name, path: path.join(dir, name), is_dir: true });
      assert.equal(d.ico, '📁');
      assert.equal(d.rows.Contenu, text, name);
      assert.equal(d.rows.Type, 'Dossier');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('.overlay').count(), 0);
    }
    const notes = await dialog('local', { name: 'notes.txt', path: path.join(dir, 'notes.txt'), is_dir: false });
    assert.equal(notes.ico, 'TXT');
    assert.equal(notes.name, 'notes.txt');
    assert.equal(notes.rows.Type, 'Fichier .txt');
    assert.equal(notes.rows.Emplacement, dir);
    assert.match(notes.rows.Taille, /^1,0 Ko \(1\s024 octets\)$/u);
    assert.ok(notes.rows['Modifié']);
    assert.equal(notes.rows.Droits, undefined);
    assert.equal(notes.rows['Propriétaire'], undefined);
    assert.deepEqual(notes.buttons, ['left:Copier le chemin', 'primary:Fermer']);
    assert.equal(notes.focus, 'Fermer');
    await page.click('.overlay .dialog-actions button.left');
    await waitStatus(page, 'Chemin copié');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.overlay').count(), 0);

    await page.evaluate((p) => window.__tarnelPage.fileActions.showFileInfo(window.__tarnelPage.core.localBackend, { name: 'x', path: p }), path.join(dir, 'absent'));
    await waitStatus(page, 'Informations indisponibles : No such file or directory (os error 2)', true);
    assert.equal(await page.locator('.overlay').count(), 0);

    // "Ouvrir avec": the application registered for text, then "Autre…" in
    // the desktop's application chooser.
    await page.evaluate(() => { window.__tarnelCommandLog = []; });
    await page.evaluate((p) => {
      const P = window.__tarnelPage;
      const item = document.createElement('button');
      item.textContent = 'Ouvrir avec';
      document.body.append(item);
      window.__closed = 0;
      window.__sub = P.fileActions.openWithMenu(P.core.localBackend, { name: 'notes.txt', path: p }, item, () => { window.__closed++; });
    }, path.join(dir, 'notes.txt'));
    await page.locator('.openwith-menu button', { hasText: 'Autre…' }).waitFor();
    const desktopEntry = path.join(env.homeDir, '.local', 'share', 'applications', 'tarnel-test-opener.desktop');
    assert.deepEqual(await page.evaluate(() => [...window.__sub.children].map((c) => `${c.className}:${c.textContent}:${c.title ?? ''}`)),
      [`:Test openerpar défaut:${desktopEntry}`, 'menu-sep::', ':Autre…:']);
    await host.queueDialog({ name: 'Éditeur de test', path: desktopEntry });
    await page.click('.openwith-menu button:has-text("Autre…")');
    await waitStatus(page, '« notes.txt » ouvert dans Éditeur de test');
    assert.equal(await page.evaluate(() => window.__closed), 1);
    assert.deepEqual(handler.opened(), [path.join(dir, 'notes.txt')]);
    const log = (await page.evaluate(() => window.__tarnelCommandLog)).filter((c) => Array.isArray(c) ? ['apps_for', 'open_external'].includes(c[0]) : false);
    assert.deepEqual(log, [
      ['apps_for', { path: path.join(dir, 'notes.txt'), remote: false }],
      ['open_external', { protocol: 'local', conn: null, label: 'local', path: path.join(dir, 'notes.txt'), appPath: desktopEntry }],
    ]);
    const chooserCall = (await host.calls()).filter((c) => c.name === 'shell:app_chooser').pop();
    assert.deepEqual(chooserCall.args, { path: path.join(dir, 'notes.txt'), remote: false });

    // A handler that fails.
    handler.fail(true);
    await page.evaluate((p) => window.__tarnelPage.fileActions.openExternally(window.__tarnelPage.core.localBackend, { name: 'notes.txt', path: p }), path.join(dir, 'notes.txt'));
    await waitStatus(page, "Ouverture impossible : L'ouverture a échoué.", true);
    handler.fail(false);

    // A file on the server opens as its copy, and the page says so.
    await connectKeyClient(page, host, sshd, 'Srv');
    const remote = path.join(sshd.dir, 'distant.txt');
    fs.writeFileSync(remote, 'sur le serveur\n');
    await page.evaluate((p) => window.__tarnelPage.fileActions.openExternally(window.__tarnelPage.workspaces.state.current.conn.backend, { name: 'distant.txt', path: p }), remote);
    await waitStatus(page, 'Copie de « distant.txt » ouverte : ce que tu y modifies ne repart pas sur le serveur.');
    const copy = path.join(env.homeDir, '.cache', 'ch.vorkant.tarnel', 'ouverts', 'Srv', remote);
    assert.equal(handler.opened().pop(), copy);
    assert.equal(fs.readFileSync(copy, 'utf8'), 'sur le serveur\n');

    const info = await dialog('remote', { name: 'distant.txt', path: remote, is_dir: false });
    assert.equal(info.rows.Emplacement, `Srv (SFTP) · ${sshd.dir}`);
    assert.equal(info.rows.Taille, '15 octets');
    assert.match(info.rows.Droits, /^[rwx-]{9} \(\d{3}\)$/);
    assert.ok(info.rows['Propriétaire']);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
    fs.rmSync(share, { recursive: true, force: true });
  }
});
