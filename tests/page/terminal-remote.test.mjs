// Terminals on an SFTP client's connection, against OpenSSH's sshd on
// 127.0.0.1 reached through the real connect flow: a terminal opened from the
// remote folder menu starts in that folder, and closing it asks nothing and
// ends the channel in the core; a flood into a slow page stays bounded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connectKeyClient, openClientPage, waitStatus } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';
import { addTab, countOutput, type, waitText } from './terminal-support.mjs';

// What the core lets wait unacknowledged (src/pty/output_flow.hpp), and one
// event past it.
const MOST = 256 * 1024 + 16384;

test('a terminal from the remote folder menu starts in that folder; closing it ends the channel', async () => {
  const sshd = await startSshd();
  const env = await openClientPage();
  const { page, host, errors } = env;
  try {
    await connectKeyClient(page, host, sshd, 'Srv');

    // A folder whose name a shell would run if it were not quoted.
    const dir = path.join(sshd.dir, "l'à $(touch pwned) \"x\"");
    fs.mkdirSync(dir);
    // The page records its commands from here on.
    await page.evaluate(() => { window.__tarnelCommandLog = []; });
    const n = 0;
    await page.evaluate(async (d) => {
      const { open, workspaces } = window.__tarnelPage;
      const ws = workspaces.state.current;
      const entries = open.treeHooks(ws).folderActions(ws.remoteTree, d);
      window.__entries = entries.map((e) => e.label);
      window.__remote = await entries[0].action();
    }, dir);
    assert.deepEqual(await page.evaluate(() => window.__entries), [
      'Ouvrir un terminal SSH ici',
      'Ouvrir un terminal SSH ici (ssh du système)',
    ]);
    await page.waitForFunction(() => window.__remote.termId !== null, null, { polling: 20, timeout: 15000 });
    const t = await page.evaluate(() => ({
      title: window.__remote.labelEl.textContent,
      remote: !!window.__remote.header.querySelector('.dot.remote'),
      cwd: window.__remote.cwd,
      io: window.__remote.io === window.__tarnelPage.terminal.remoteIo,
    }));
    assert.deepEqual(t, { title: 'ssh · Srv', remote: true, cwd: null, io: true });

    await page.evaluate(() => window.__remote.takeFocus());
    await page.keyboard.type('pwd; echo "$HOME"; echo o""k\n');
    await page.waitForFunction(
      () => window.__remote.text().split('\n').includes('ok'),
      null,
      { polling: 30, timeout: 15000 },
    ).catch(async (e) => {
      throw new Error(`${e.message}\n${await page.evaluate(() => window.__remote.text())}`);
    });
    const lines = (await page.evaluate(() => window.__remote.text())).split('\n');
    assert.ok(lines.includes(dir), lines.join('\n'));
    assert.ok(lines.includes(path.join(sshd.dir, 'home')), lines.join('\n'));
    assert.equal(fs.existsSync(path.join(dir, 'pwned')), false);
    assert.equal(fs.existsSync(path.join(sshd.dir, 'pwned')), false);

    // Closing: no question, no busy call to the core, the channel closed.
    const id = await page.evaluate(() => window.__remote.termId);
    const from = await page.evaluate(() => window.__tarnelCommandLog.length);
    assert.equal(await page.evaluate(() => window.__remote.host.close(window.__remote)), true);
    assert.equal(await page.$$eval('.overlay', (o) => o.length), 0);
    // The channel's end comes back as "ssh-exit".
    await page.waitForFunction((i) => !window.__tarnelPage.terminal.remoteIo.gone.has(i), id, { polling: 20, timeout: 15000 });
    const calls = (await page.evaluate((f) => window.__tarnelCommandLog.slice(f), from)).filter((c) => /^(pty_|ssh_term_)/.test(c[0]));
    assert.deepEqual(calls, [['ssh_term_close', { id }]]);
    const write = await page.evaluate(
      (i) => window.__TARNEL__.invoke('ssh_term_write', { id: i, data: 'x' }).then(() => 'ok', (e) => String(e)),
      id,
    );
    assert.equal(write, 'Terminal fermé');
    const open = (await page.evaluate((f) => window.__tarnelCommandLog.slice(f), n)).find((c) => c[0] === 'ssh_term_open');
    assert.equal(open[1].dir, dir);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
  }
});

test('a remote flood into a slow page leaves at most the bound waiting in the page; Ctrl+C stops it', async () => {
  const sshd = await startSshd();
  const env = await openClientPage();
  const { page, host } = env;
  const cdp = await page.context().newCDPSession(page);
  try {
    await connectKeyClient(page, host, sshd, 'Srv');
    await addTab(page, 'r', "T.sshTerminal({ name: 'Srv' }, window.__tarnelPage.workspaces.state.current.conn.conn, '')");
    await countOutput(page, 'r', 'ssh-data');
    await type(page, 'r', 'echo RE""ADY\n');
    await waitText(page, 'r', /^READY$/m);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
    await type(page, 'r', 'yes\n');
    await page.waitForFunction(() => window.__flow.parsed >= 1 << 20, null, { polling: 100, timeout: 120000 });
    const most = await page.evaluate(() => window.__flow.most);
    assert.ok(most <= MOST, `${most} bytes of output waited in the page`);
    await page.keyboard.press('Control+c');
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await type(page, 'r', 'echo DO""NE\n');
    await waitText(page, 'r', /^DONE$/m, 60000);
  } finally {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 }).catch(() => {});
    await env.close();
    await sshd.stop();
  }
});
