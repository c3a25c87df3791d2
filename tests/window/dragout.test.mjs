// A remote file dragged out of the real window onto another program: the
// program connects to OpenSSH's sshd through the client panel, the file's row
// is dragged past the window's edge with the button held (xdotool), the copy
// is fetched into the cache folder, and a GTK window accepting
// "text/uri-list" receives the address of that copy when the button is
// released over it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Program, buildDir, freshHome, waitFor, xdo } from './harness.mjs';
import { startSshd } from '../page/sshd.mjs';

const dropTarget = process.env.TARNEL_DROP_TARGET ?? path.join(buildDir, 'tests/window/drop_target');

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

/** Starts the drop target at x, y; answers {lines, over(), drop()} once it
 *  is shown: lines are what it printed so far. */
async function startTarget(x, y) {
  const proc = spawn(dropTarget, [String(x), String(y)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => proc.once('exit', r));
  cleanups.push(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  });
  const lines = [];
  await new Promise((resolve, reject) => {
    proc.once('exit', (code) => reject(new Error(`drop target ended (${code})`)));
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      lines.push(l);
      if (l === 'READY') resolve();
    });
  });
  return lines;
}

test('a remote file dragged out lands on another program as the address of its fetched copy', { timeout: 120000 }, async () => {
  const sshd = await startSshd();
  cleanups.push(() => sshd.stop());
  const srv = path.join(sshd.dir, 'srv');
  fs.mkdirSync(srv);
  fs.writeFileSync(path.join(srv, 'notes.txt'), 'notes du serveur\n');

  // The client, in the clients file of the program's own home.
  const home = freshHome();
  const config = path.join(home, 'home', '.config', 'ch.vorkant.tarnel');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'clients.json'), JSON.stringify([{
    id: 'srv', name: 'Srv', group: '', protocol: 'sftp', host: '127.0.0.1', port: sshd.port,
    user: os.userInfo().username, path: srv, key_file: sshd.clientKey, local_path: '', source: '', ftp_tls: '',
  }]));
  const p = new Program({ home });
  cleanups.push(() => p.kill());
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));

  // Connected from the client panel; the remote tree shows the file.
  await p.eval(`
    document.querySelector('.side-icons [data-panel="distant"]').click();
    [...document.querySelectorAll('#remote-list .client')].find((c) => c.textContent.includes('Srv')).click();`);
  await waitFor(() => p.eval('return !!window.__tarnelPage.workspaces.state.current.conn'), 20000);
  const file = `${srv}/notes.txt`;
  const rowAt = () => p.eval(`
    const row = window.__tarnelPage.workspaces.state.current.remoteTree.el.querySelector('.row[data-path="${file}"]');
    if (!row) return null;
    const r = row.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: Math.round(r.x + 20), y: Math.round(r.y + r.height / 2) } : null;`);
  const row = await waitFor(rowAt, 20000);

  // Where the page lies on the screen, and the target beside the window.
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  const [ww, wh] = geo.match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
  const chrome = await p.eval('return outerHeight - innerHeight');
  const screen = (x, y) => [wx + x, wy + chrome + y];
  const [sw, sh] = xdo('getdisplaygeometry').trim().split(/\s+/).map(Number);
  const room = { right: sw - (wx + ww), below: sh - (wy + wh) };
  assert.ok(room.right >= 240 || room.below >= 200, `no room beside the window: ${geo}`);
  const [tx, ty] = room.right >= 240 ? [wx + ww + 20, wy + 40] : [wx + 40, wy + wh + 20];
  const lines = await startTarget(tx, ty);
  const over = [tx + 100, ty + 80];

  // The page counts the button presses it sees, to wait on them.
  await p.eval(`
    window.__presses = 0;
    window.addEventListener('mousedown', () => { window.__presses += 1; }, true);`);
  xdo('mousemove', ...screen(row.x, row.y));
  xdo('mousedown', 1);
  await waitFor(() => p.eval('return window.__presses === 1'));
  // A move past the drag threshold starts the tree's own drag.
  xdo('mousemove', ...screen(row.x + 10, row.y + 10));
  await waitFor(() => p.eval('return document.body.classList.contains("dragging")'));
  // Out of the window, over the target: the page fetches the file, then hands
  // it to the system's drag, which finds the target as the pointer moves.
  let step = 0;
  await waitFor(() => {
    step += 1;
    xdo('mousemove', over[0] + (step % 2), over[1]);
    return lines.includes('OVER');
  }, 20000);
  xdo('mouseup', 1);
  await waitFor(() => lines.includes('END'));
  const dropped = lines.slice(lines.indexOf('DROP') + 1, lines.indexOf('END'));
  assert.equal(dropped.length, 1, lines.join('\n'));
  const copy = fileURLToPath(dropped[0]);
  const glisser = path.join(home, 'home', '.cache', 'ch.vorkant.tarnel', 'glisser');
  assert.equal(path.dirname(path.dirname(copy)), glisser);
  assert.match(path.basename(path.dirname(copy)), /^\d+/);
  assert.equal(path.basename(copy), 'notes.txt');
  assert.equal(fs.readFileSync(copy, 'utf8'), 'notes du serveur\n');
  // The page's own drag ended with the system's; nothing was copied inside.
  assert.equal(await p.eval('return document.body.classList.contains("dragging")'), false);
  assert.deepEqual(fs.readdirSync(srv), ['notes.txt']);
});
