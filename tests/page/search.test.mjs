// The search panel against the real core: local searches in a folder of the
// test, an SFTP client on OpenSSH's sshd and an FTP client on pyftpdlib,
// both reached through the page's connect flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  clientEntry as client, connectClient as connect, openClientPage, waitStatus, writeClients as clientsFile,
} from './clients-support.mjs';
import { startFtpd } from './ftpd.mjs';
import { startSshd } from './sshd.mjs';

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

/** The panel as the user sees it: info line, then one entry per row. */
function shown(page) {
  return page.evaluate(() => ({
    info: document.getElementById('search-info').textContent,
    rows: [...document.getElementById('search-results').children].map((el) => {
      if (el.classList.contains('result-file')) {
        const q = (s) => el.querySelector(s).textContent;
        return `${q('.chev')} ${q('.result-name')} [${q('.result-dir')}] ${q('.count')}`;
      }
      if (el.classList.contains('result-line')) {
        const text = el.querySelector('.result-text');
        const marked = [...text.childNodes].map((n) => (n.nodeName === 'MARK' ? `<${n.textContent}>` : n.textContent)).join('');
        return `${el.querySelector('.ln').textContent}: ${marked}`;
      }
      return `${el.className}: ${[...el.children].map((c) => c.textContent).join(' | ')}`;
    }),
  }));
}

/** Types a query and presses Enter; waits for the answer to be shown. */
async function searchFor(page, query) {
  await page.fill('#search-q', query);
  await page.press('#search-q', 'Enter');
  await page.waitForFunction(() => !document.querySelector('#search-results .search-pending'), null, { polling: 30, timeout: 30000 });
}

/** Connects a client of the list through the page's flow. */
test('local searches: counts, groups, marks, stale answers and refusals', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-search-page-'));
  // 12 files of 84 matching lines: the core keeps the first 1000 hits.
  for (let i = 0; i < 12; i += 1) write(path.join(dir, 'many', `f${String(i).padStart(2, '0')}.txt`), 'hit\n'.repeat(84));
  write(path.join(dir, 'src', 'deep', 'one.txt'), '    Foo foo FOO unique\n');
  const env = await openClientPage();
  const { page, errors } = env;
  try {
    await page.evaluate((d) => window.__tarnelPage.open.openFolder(d), dir);
    await page.click('.side-icons [data-panel="search"]');
    assert.equal(await page.textContent('#scope-local-label'), `Local · ${path.basename(dir)}`);
    assert.equal(await page.textContent('#scope-remote-label'), 'Aucun client connecté');
    await page.evaluate(() => { window.__tarnelCommandLog = []; });

    // Nothing to search for, and no remote scope to choose.
    await page.press('#search-q', 'Enter');
    await page.evaluate(() => document.getElementById('scope-remote').click());
    const panel = await page.evaluate(() => {
      const p = window.__tarnelPage.workspaces.state.searchPanel;
      p.choose(true);
      return { useRemote: p.useRemote, checked: document.getElementById('scope-local').getAttribute('aria-checked') };
    });
    assert.deepEqual(panel, { useRemote: false, checked: 'true' });
    assert.deepEqual(await page.evaluate(() => window.__tarnelCommandLog.filter(([n]) => n === 'search_files')), []);

    await searchFor(page, 'hit');
    let s = await shown(page);
    assert.equal(s.info, '12 fichiers · 1000+ occurrences · local');
    assert.equal(s.rows[0], '▾ f00.txt [many] 84');
    // The rows come a slice a frame, all of them: 12 files, 1000 lines.
    await page.waitForFunction(() => document.getElementById('search-results').children.length >= 1012, null, { polling: 50, timeout: 30000 });
    s = await shown(page);
    assert.equal(s.rows.length, 1012);
    assert.equal(s.rows.filter((r) => r.startsWith('▾ ')).length, 12);
    assert.equal(s.rows.at(-1), '76: <hit>');

    await searchFor(page, 'foo');
    s = await shown(page);
    assert.deepEqual(s, { info: '1 fichier · 1 occurrence · local', rows: ['▾ one.txt [src/deep] 1', '1: <Foo> <foo> <FOO> unique'] });
    // A search made while the rows of another still come stops them.
    await searchFor(page, 'hit');
    await searchFor(page, 'foo');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 200)))));
    assert.deepEqual((await shown(page)).rows, ['▾ one.txt [src/deep] 1', '1: <Foo> <foo> <FOO> unique']);
    await searchFor(page, 'Foo');
    assert.deepEqual((await shown(page)).rows[1], '1: <Foo> foo FOO unique');
    await searchFor(page, 'unique');
    assert.equal((await shown(page)).info, '1 fichier · 1 occurrence · local');

    // A click folds a group; a click on a line opens the file at that line.
    await page.click('.result-file');
    assert.deepEqual((await shown(page)).rows, ['▸ one.txt [src/deep] 1']);
    await page.click('.result-file');
    await page.click('.result-line');
    await page.waitForFunction(() => window.__tarnelPage.workspaces.activeTab()?.path?.endsWith('/one.txt'), null, { polling: 50 });
    assert.equal(await page.evaluate(() => document.querySelector('.result-line').classList.contains('selected')), true);

    // Two searches in quick succession: the first answer is dropped.
    const r = await page.evaluate(async () => {
      const p = window.__tarnelPage.workspaces.state.searchPanel;
      const first = p.searchFor('hit', false, false);
      const second = p.searchFor('unique', false, false);
      await first;
      const afterFirst = document.querySelector('#search-results .result-name')?.textContent ?? 'pending';
      await second;
      return { afterFirst, afterSecond: document.getElementById('search-info').textContent };
    });
    assert.notEqual(r.afterFirst, 'f00.txt');
    assert.equal(r.afterSecond, '1 fichier · 1 occurrence · local');

    // A bad expression is the core's error, shown in the status line.
    await page.click('#search-regex');
    assert.equal(await page.getAttribute('#search-regex', 'aria-pressed'), 'true');
    await page.fill('#search-q', '(');
    await page.press('#search-q', 'Enter');
    await page.waitForFunction(() => document.getElementById('st-msg').textContent.startsWith('Recherche impossible : Expression régulière invalide : '), null, { polling: 30 });
    assert.deepEqual(await shown(page), { info: '', rows: [] });
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('SFTP: opening from the remote tree takes the remote scope and the selection; no hit', async () => {
  const sshd = await startSshd();
  const site = path.join(sshd.dir, 'site');
  write(path.join(site, 'index.php'), '<?php echo 1;\n');
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-search-local-'));
  write(path.join(local, 'note.txt'), 'ligne un\nligne deux\n');
  const env = await openClientPage({
    prepare: (home) => clientsFile(home, [client({
      id: 's', name: 'Srv', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: os.userInfo().username,
      path: site, key_file: sshd.clientKey,
    })]),
  });
  const { page, errors } = env;
  try {
    await connect(page, 'Srv');
    await page.evaluate(async (f) => {
      const P = window.__tarnelPage;
      const ws = P.workspaces.state.current;
      const tab = await P.open.openFile(ws, P.core.localBackend, f);
      tab.view.dispatch({ selection: { anchor: 0, head: 5 } });
    }, path.join(local, 'note.txt'));
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('.side-icons [data-panel="search"]');
    const scopes = await page.evaluate(() => ({
      q: document.getElementById('search-q').value,
      remote: document.getElementById('scope-remote').getAttribute('aria-checked'),
      label: document.getElementById('scope-remote-label').textContent,
    }));
    assert.deepEqual(scopes, { q: 'ligne', remote: 'true', label: 'Srv' });

    // A selection over two lines leaves the field as it was.
    await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().view.dispatch({ selection: { anchor: 0, head: 12 } }));
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('.side-icons [data-panel="search"]');
    assert.equal(await page.inputValue('#search-q'), 'ligne');

    await searchFor(page, 'introuvable-ici');
    assert.deepEqual(await shown(page), {
      info: 'Aucun résultat · exécuté sur le serveur',
      rows: ['search-empty: Aucun résultat pour « introuvable-ici » | dans site'],
    });
    await searchFor(page, 'echo');
    assert.deepEqual(await shown(page), {
      info: '1 fichier · 1 occurrence · exécuté sur le serveur',
      rows: ['▾ index.php [] 1', '1: <?php <echo> 1;'],
    });

    // The client's workspace closes: the panel falls back to the local scope
    // and keeps the last result.
    await page.evaluate(() => {
      const { workspaces } = window.__tarnelPage;
      return workspaces.closeWorkspace(workspaces.state.current);
    });
    const after = await page.evaluate(() => ({
      local: document.getElementById('scope-local').getAttribute('aria-checked'),
      remote: document.getElementById('scope-remote').disabled,
      label: document.getElementById('scope-remote-label').textContent,
      useRemote: window.__tarnelPage.workspaces.state.searchPanel.useRemote,
    }));
    assert.deepEqual(after, { local: 'true', remote: true, label: 'Aucun client connecté', useRemote: false });
    assert.equal((await shown(page)).info, '1 fichier · 1 occurrence · exécuté sur le serveur');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
});

test('FTP: the first search copies the site into the mirror and says so', async () => {
  const ftpd = await startFtpd();
  for (let i = 0; i < 30; i += 1) write(path.join(ftpd.root, 'www', `p${i}.html`), `<p>page ${i}</p>\n`);
  write(path.join(ftpd.root, 'www', 'inc', 'db.php'), "<?php $needle = 'x';\n");
  const env = await openClientPage({
    prepare: (home) => clientsFile(home, [client({
      id: 'f', name: 'Vitrine', protocol: 'ftp', host: '127.0.0.1', port: ftpd.port, user: 'bob', path: '/www', ftp_tls: 'aucun',
    })]),
  });
  const { page, errors } = env;
  try {
    await connect(page, 'Vitrine', 'pw-bob');
    await page.click('.side-icons [data-panel="search"]');
    await page.evaluate(() => {
      window.__infoSeen = [];
      const el = document.getElementById('search-info');
      new MutationObserver(() => window.__infoSeen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await searchFor(page, 'needle');
    assert.equal(
      (await page.evaluate(() => window.__infoSeen))[0],
      'Recherche dans le miroir local du FTP (la première fois, copie complète)…',
    );
    await waitStatus(page, 'Miroir de Vitrine : 25 fichiers copiés…');
    // French shows the count's own form of "fichier(s) copié(s)".
    await waitStatus(page, 'Miroir de Vitrine à jour : 31 fichiers copiés sur 31');
    assert.deepEqual(await shown(page), {
      info: '1 fichier · 1 occurrence · miroir local du FTP',
      rows: ['▾ db.php [inc] 1', "1: <?php $<needle> = 'x';"],
    });
    // The hit opens the server's file, not the mirror's copy.
    await page.click('.result-line');
    await page.waitForFunction(() => window.__tarnelPage.workspaces.activeTab()?.path === '/www/inc/db.php', null, { polling: 50, timeout: 15000 });
    assert.match(await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().backend.id), /^ftp:\d+$/);
    await searchFor(page, 'page 7');
    await waitStatus(page, 'Miroir de Vitrine à jour : 0 fichier copié sur 31');
    assert.equal((await shown(page)).info, '1 fichier · 1 occurrence · miroir local du FTP');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await ftpd.stop();
  }
});
