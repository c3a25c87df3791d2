// One running copy per user (per data folder): a second launch brings the
// running window forward and starts nothing; one that cannot reach the
// running copy (another session bus) says so and starts nothing either.
// And a command that waits for another process never holds the window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { Program, buildDir, childProcesses, waitFor, xdo } from './harness.mjs';

const FRENCH = { LANGUAGE: 'fr', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' };
const dropTarget = process.env.TARNEL_DROP_TARGET ?? path.join(buildDir, 'tests/window/drop_target');

const folders = (p) => {
  const h = path.join(p.home, 'home');
  return {
    data: path.join(h, '.config/ch.vorkant.tarnel'),
    older: path.join(h, '.config/ch.quilvane.app'),
    cache: path.join(h, '.cache/ch.vorkant.tarnel'),
    web: path.join(h, '.local/share/ch.vorkant.tarnel'),
  };
};

// Every file and folder under `dir` with its size and times: what a start
// would change.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      const st = fs.lstatSync(f);
      out[path.relative(dir, f)] = [st.size, st.mtimeMs, st.ctimeMs];
      if (e.isDirectory()) walk(f);
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

// What the set-up step of a start would act on, planted once the running
// copy's own start is over: a preview of its (the previews folder is emptied
// at a start), a temporary file no process holds (removed at a start) and a
// data file of the older identity the data folder lacks (taken over at a
// start).
function plantLeftovers(p) {
  const f = folders(p);
  fs.mkdirSync(path.join(f.cache, 'apercus', 'livre'), { recursive: true });
  fs.writeFileSync(path.join(f.cache, 'apercus', 'livre', 'index.html'), '<p>page</p>');
  fs.mkdirSync(f.data, { recursive: true });
  fs.writeFileSync(path.join(f.data, '.clients.json.0123456789ab'), '[');
  fs.mkdirSync(f.older, { recursive: true });
  fs.writeFileSync(path.join(f.older, 'agents.json'), '[]');
}

// The data and cache folders as they were; the web storage, which the
// running page's web process flushes when it likes, with the same files.
function pictures(p) {
  const f = folders(p);
  return { data: snapshot(f.data), cache: snapshot(f.cache), web: Object.keys(snapshot(f.web)).sort() };
}

function untouched(p, before) {
  const f = folders(p);
  assert.deepEqual(pictures(p), before);
  assert.ok(fs.existsSync(path.join(f.cache, 'apercus', 'livre', 'index.html')));
  assert.ok(fs.existsSync(path.join(f.data, '.clients.json.0123456789ab')));
  assert.ok(!fs.existsSync(path.join(f.data, 'agents.json')));
}

async function started(p) {
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 20000);
  await p.eval(`localStorage.setItem('recent', '["/premier"]');`);
}

// Another window on the screen, which takes the focus.
async function otherWindow(t) {
  const proc = spawn(dropTarget, ['1200', '900'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => proc.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error(`drop_target ended (${code})`)));
    readline.createInterface({ input: proc.stdout }).on('line', (l) => { if (l === 'READY') resolve(); });
  });
  const id = xdo('search', '--sync', '--onlyvisible', '--name', '^tarnel-drop-target$').trim().split('\n')[0];
  xdo('windowfocus', '--sync', id);
  return id;
}

const mainWindow = (p) => xdo('search', '--all', '--onlyvisible', '--pid', p.proc.pid, '--name', '^Tarnel$').trim().split('\n')[0];
const focused = () => xdo('getwindowfocus', '-f').trim();

test('a second launch brings the running window forward and starts nothing', async (t) => {
  const p = new Program({ env: FRENCH });
  t.after(() => p.kill());
  await started(p);
  plantLeftovers(p);
  const other = await otherWindow(t);
  assert.equal(focused(), other);
  // Whatever the running page still writes to its storage is in before the
  // picture is taken.
  await new Promise((r) => setTimeout(r, 500));
  const before = pictures(p);

  const second = new Program({ home: p.home, env: FRENCH });
  const ended = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r('hung'), 30000))]);
  assert.deepEqual(ended, { code: 0, signal: null }, second.stderr);
  assert.doesNotMatch(second.stderr, /Serveur MCP/);

  await waitFor(() => focused() === mainWindow(p));
  untouched(p, before);
  // The running copy goes on, its storage as it was.
  assert.equal(await p.eval(`return localStorage.getItem('recent')`), '["/premier"]');
  assert.equal(p.proc.exitCode, null);
});

test('a launch from another session bus on the same home says the program runs and starts no page', async (t) => {
  const p = new Program({ env: FRENCH });
  t.after(() => p.kill());
  await started(p);
  plantLeftovers(p);
  await new Promise((r) => setTimeout(r, 500));
  const before = pictures(p);

  const socket = path.join(p.home, 'autre-bus');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', `--address=unix:path=${socket}`, '--print-address=1'],
                    { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => bus.kill('SIGKILL'));
  const address = await new Promise((resolve) => readline.createInterface({ input: bus.stdout }).once('line', resolve));

  const second = new Program({ home: p.home, env: { ...FRENCH, DBUS_SESSION_BUS_ADDRESS: address } });
  t.after(() => second.kill());
  await waitFor(() => second.stderr.includes('Tarnel est déjà lancé pour cet utilisateur.'), 30000);
  // It says so in a dialog, and has started no page meanwhile.
  const dialog = xdo('search', '--all', '--sync', '--onlyvisible', '--pid', second.proc.pid, '--name', '^Tarnel$').trim().split('\n')[0];
  assert.deepEqual(childProcesses(second.proc.pid).filter((c) => c.comm.startsWith('WebKit')), []);
  assert.match(xdo('getwindowname', dialog), /^Tarnel$/m);
  // Closed with Escape, the pointer over it (where the keys land).
  const [x, y, w, h] = xdo('getwindowgeometry', '--shell', dialog).match(/X=(\d+)\s+Y=(\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+)/)
    .slice(1).map(Number);
  xdo('mousemove', x + Math.floor(w / 2), y + Math.floor(h / 2));
  xdo('windowfocus', '--sync', dialog);
  let closed = null;
  second.exited.then((e) => { closed = e; });
  await waitFor(() => {
    if (closed) return true;
    xdo('key', 'Escape');
    return false;
  }, 30000);
  assert.deepEqual(closed, { code: 1, signal: null }, second.stderr);

  untouched(p, before);
  assert.equal(await p.eval(`return localStorage.getItem('recent')`), '["/premier"]');
});

test('a client save waiting for another process keeps the window answering and painting', async (t) => {
  const p = new Program({ env: FRENCH });
  t.after(() => p.kill());
  await started(p);
  const lock = path.join(folders(p).data, '.clients.json.verrou');
  fs.mkdirSync(path.dirname(lock), { recursive: true });
  fs.writeFileSync(lock, '');
  const holder = spawn('/bin/sh', ['-c', 'exec 3<"$1" && flock 3 && echo READY && exec sleep 600', 'sh', lock],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => readline.createInterface({ input: holder.stdout }).once('line', resolve));

  await p.eval(`
    window.saved = 'waiting';
    window.__TARNEL__.invoke('client_save', { client: { id: '', name: 'Pendant', protocol: 'sftp', host: 'h.example', port: 0 },
                                              password: null })
      .then((list) => { window.saved = list.map((c) => c.name); }, (e) => { window.saved = 'error: ' + e; });`);
  // While the save waits: a trivial command is answered and frames go on.
  const during = await p.eval(`
    const home = await window.__TARNEL__.invoke('home_dir');
    let frames = 0;
    await new Promise((resolve) => {
      const step = () => { if (++frames === 20) resolve(); else requestAnimationFrame(step); };
      requestAnimationFrame(step);
    });
    return { home: typeof home, frames, saved: window.saved };`);
  assert.deepEqual(during, { home: 'string', frames: 20, saved: 'waiting' });

  holder.kill('SIGKILL');
  assert.deepEqual(await waitFor(() => p.eval(`return window.saved === 'waiting' ? null : window.saved`), 30000),
                   ['Pendant']);
});
