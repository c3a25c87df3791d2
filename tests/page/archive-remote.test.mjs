// The archive view of a file on a server, reached through the real connect
// flow: on SFTP (OpenSSH's sshd on 127.0.0.1) listed through the connection,
// extracted on the server and announced with the server's id; on FTP
// (pyftpdlib) extracted only into the local folder, announced as local.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { connectKeyClient, openClientPage, waitStatus } from './clients-support.mjs';
import { startFtpd } from './ftpd.mjs';
import { startSshd } from './sshd.mjs';

test('an SFTP archive extracts on the server and announces the server path', async () => {
  const sshd = await startSshd();
  const env = await openClientPage();
  const { page, host, errors } = env;
  try {
    await connectKeyClient(page, host, sshd, 'Srv');

    const www = path.join(sshd.dir, 'www');
    fs.mkdirSync(www);
    fs.writeFileSync(path.join(www, 'a.txt'), 'A');
    fs.writeFileSync(path.join(www, 'b.txt'), 'B');
    execFileSync('sh', ['-c', 'zip -q site.zip a.txt b.txt && rm a.txt b.txt'], { cwd: www });

    const r = await page.evaluate(async (file) => {
      const P = window.__tarnelPage;
      window.__changes = [];
      await P.core.listen('qvl-changed', (e) => window.__changes.push(e.payload));
      const ws = P.workspaces.state.current;
      const el = document.createElement('div');
      await P.archive.renderArchiveView(el, ws.conn.backend, file, () => ws.localRoot);
      const buttons = [...el.querySelectorAll('.archive-sum button')];
      const server = buttons.find((b) => b.textContent === 'Décompresser sur le serveur');
      server.click();
      const end = Date.now() + 20000;
      while (!window.__changes.length && Date.now() < end) await new Promise((res) => setTimeout(res, 20));
      return {
        id: ws.conn.backend.id,
        labels: buttons.map((b) => b.textContent),
        rows: [...el.querySelectorAll('tbody tr')].map((tr) => tr.cells[0].textContent),
        changes: window.__changes,
      };
    }, path.join(www, 'site.zip'));
    assert.match(r.id, /^sftp:\d+$/);
    assert.deepEqual(r.labels, ['Décompresser sur le serveur', 'Décompresser sur cet ordinateur']);
    assert.deepEqual(r.rows, ['a.txt', 'b.txt']);
    assert.deepEqual(r.changes, [{ backend: r.id, path: path.join(www, 'site') }]);
    assert.deepEqual(fs.readdirSync(path.join(www, 'site')).sort(), ['a.txt', 'b.txt']);
    await waitStatus(page, 'Décompression de « site.zip » sur Srv…');
    await waitStatus(page, `« site.zip » décompressé dans « ${path.join(www, 'site')} »`);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
  }
});

test('an FTP archive offers only the local extraction and announces the local path', async () => {
  const ftpd = await startFtpd();
  const www = path.join(ftpd.root, 'www');
  fs.mkdirSync(path.join(www, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(www, 'a.txt'), 'A');
  fs.writeFileSync(path.join(www, 'sub', 'b.txt'), 'BB');
  execFileSync('sh', ['-c', 'zip -qr site.zip a.txt sub && rm -r a.txt sub'], { cwd: www });
  let local;
  const env = await openClientPage({
    prepare: (home) => {
      local = path.join(home, 'Sites', 'vitrine');
      fs.mkdirSync(local, { recursive: true });
      const file = path.join(home, '.config', 'ch.vorkant.tarnel', 'clients.json');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify([{
        id: 'f', name: 'Vitrine', group: '', protocol: 'ftp', host: '127.0.0.1', port: ftpd.port, user: 'bob',
        path: '/www', key_file: null, local_path: local, source: '', ftp_tls: 'aucun',
      }]));
    },
  });
  const { page, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('#remote-list .client >> text=Vitrine');
    await page.waitForSelector('.overlay:last-child .dialog input[type="password"]');
    await page.keyboard.type('pw-bob');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tarnelPage.workspaces.state.current?.conn, null, { polling: 50, timeout: 20000 });

    const r = await page.evaluate(async () => {
      const P = window.__tarnelPage;
      window.__changes = [];
      await P.core.listen('qvl-changed', (e) => window.__changes.push(e.payload));
      const ws = P.workspaces.state.current;
      const tab = await P.open.openFile(ws, ws.conn.backend, '/www/site.zip');
      const wait = async (done) => {
        const end = Date.now() + 20000;
        while (!done() && Date.now() < end) await new Promise((res) => setTimeout(res, 20));
      };
      await wait(() => tab.content.querySelector('.archive-sum'));
      const buttons = [...tab.content.querySelectorAll('.archive-sum button')];
      const shown = {
        id: ws.conn.backend.id,
        localRoot: ws.localRoot,
        labels: buttons.map((b) => b.textContent),
        rows: [...tab.content.querySelectorAll('tbody tr')].map((tr) => tr.cells[0].textContent),
      };
      buttons[0].click();
      await wait(() => window.__changes.length);
      await wait(() => !buttons[0].disabled);
      return { ...shown, changes: window.__changes, enabled: !buttons[0].disabled };
    });
    assert.match(r.id, /^ftp:\d+$/);
    assert.equal(r.localRoot, local);
    assert.deepEqual(r.labels, ['Décompresser sur cet ordinateur']);
    assert.deepEqual(r.rows, ['a.txt', 'sub/', 'sub/b.txt']);
    const made = path.join(local, 'site');
    assert.deepEqual(r.changes, [{ backend: 'local', path: made }]);
    assert.equal(r.enabled, true);
    assert.equal(fs.readFileSync(path.join(made, 'a.txt'), 'utf8'), 'A');
    assert.equal(fs.readFileSync(path.join(made, 'sub', 'b.txt'), 'utf8'), 'BB');
    assert.deepEqual(fs.readdirSync(local), ['site']);
    // Nothing was written on the server.
    assert.deepEqual(fs.readdirSync(www), ['site.zip']);
    await waitStatus(page, 'Décompression de « site.zip »…');
    await waitStatus(page, `« site.zip » décompressé dans « ${made} »`);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await ftpd.stop();
  }
});
