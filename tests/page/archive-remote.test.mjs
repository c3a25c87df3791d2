// The archive view of a file on an SFTP server (OpenSSH's sshd on
// 127.0.0.1, reached through the real connect flow): listed through the
// connection, extracted on the server, announced with the server's id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { connectKeyClient, openClientPage, waitStatus } from './clients-support.mjs';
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
