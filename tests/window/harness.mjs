// Helper of window tests: starts the program's test build
// (build/tests/window/tarnel_test_window: the program with its test hooks)
// under the X server of the test run (xvfb-run), with HOME and the XDG folders
// in a temporary folder. The folders made by freshHome are removed once the
// file's tests are done, after the programs and what they started have ended.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { endProcessesMarked } from '../support/marked-processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TARNEL_SOURCE_DIR ?? path.resolve(here, '../..');
export const buildDir = process.env.TARNEL_BUILD_DIR ?? path.join(sourceDir, 'build');
export const artifactsDir = path.join(buildDir, 'artifacts');
const program = process.env.TARNEL_PROGRAM ?? path.join(buildDir, 'tests/window/tarnel_test_window');

const homes = new Set();
const running = new Set();
let runs = 0;

export function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-window-'));
  homes.add(home);
  return home;
}

/** The environment of a program run with `home` as its home folder: HOME,
 *  the XDG folders and USERPROFILE there, and two marks that everything it
 *  starts (web, network and storage processes, shells) inherits: the home's
 *  (TARNEL_WINDOW_HOME) and the run's own (`mark`, TARNEL_WINDOW_RUN). */
export function runEnv(home, env = {}) {
  const h = path.join(home, 'home');
  fs.mkdirSync(h, { recursive: true });
  const run = `${process.pid}.${++runs}`;
  return {
    mark: `TARNEL_WINDOW_RUN=${run}`,
    env: {
      ...process.env, GDK_BACKEND: 'x11', HOME: h, USERPROFILE: h,
      XDG_CONFIG_HOME: path.join(h, '.config'), XDG_DATA_HOME: path.join(h, '.local/share'),
      XDG_CACHE_HOME: path.join(h, '.cache'), XDG_STATE_HOME: path.join(h, '.local/state'),
      SSH_AUTH_SOCK: '', ...env, TARNEL_WINDOW_HOME: home, TARNEL_WINDOW_RUN: run,
    },
  };
}

/** Ends a program started with runEnv (`proc`, its `exited` promise and its
 *  run's `mark`) and waits until every process of the run has ended: the
 *  web, network and storage processes go on writing the home for a moment
 *  after the program itself. */
export async function endRun(proc, exited, mark) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGKILL');
    await exited;
  }
  await endProcessesMarked(mark);
}

/** Removes `home` once every process that runs with it has ended. */
export async function removeHome(home) {
  homes.delete(home);
  await endProcessesMarked(`TARNEL_WINDOW_HOME=${home}`);
  if (!process.env.TARNEL_KEEP_TEST_DIR) fs.rmSync(home, { recursive: true, force: true });
}

after(async () => {
  await Promise.all([...running].map((p) => p.kill()));
  await Promise.all([...homes].map(removeHome));
});

export class Program {
  // Starts the program; `home` is reused between runs to test what persists.
  constructor({ home = freshHome(), env = {}, binary = program, args = [] } = {}) {
    this.home = home;
    const run = runEnv(home, env);
    this.mark = run.mark;
    this.proc = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], env: run.env });
    running.add(this);
    this.proc.on('exit', () => running.delete(this));
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.pending = new Map();
    this.next = 1;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.ready = new Promise((resolve, reject) => {
      this.proc.on('exit', (code) => reject(new Error(`program ended (${code}) before ready: ${this.stderr}`)));
      readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
        if (line === 'TARNEL_READY') resolve();
        else if (line.startsWith('TARNEL_RESULT ')) {
          const r = JSON.parse(line.slice(14));
          const p = this.pending.get(r.id);
          this.pending.delete(r.id);
          if (p) (r.ok ? p.resolve(r.value) : p.reject(new Error(r.error)));
        }
      });
    });
    this.ready.catch(() => {});
    // With TARNEL_MAP_SHOT in `env`: the places of the menu bar and the view
    // in the picture taken 100 ms after the window mapped.
    this.mapShot = new Promise((resolve, reject) => {
      this.proc.on('exit', (code) => reject(new Error(`program ended (${code}) before its picture: ${this.stderr}`)));
      readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
        if (line.startsWith('TARNEL_MAP_SHOT ')) resolve(JSON.parse(line.slice(16)));
      });
    });
    this.mapShot.catch(() => {});
  }

  request(req) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.stdin.write(JSON.stringify({ ...req, id }) + '\n');
    });
  }

  // Runs `body` as an async function in the window's page (main world).
  eval(body, window = 'main', world) { return this.request({ eval: body, window, world }); }
  close(label = 'main') { return this.request({ close: label }); }
  windows() { return this.request({ windows: true }); }
  /** The main window's menu bar as drawn: [{ name, text, keys, entries }], "-" for a separator. */
  menu() { return this.request({ menu: true }); }
  screenshot(file, window = 'main') {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    return this.request({ screenshot: file, window });
  }

  /** Ends the program, if it still runs, and waits for every process it
   *  started. */
  kill() { return endRun(this.proc, this.exited, this.mark); }
}

/** The pixels of a PNG file of 8-bit RGB or RGBA rows, not interlaced (as
 *  GdkPixbuf writes them): { width, height, at(x, y) -> [r, g, b] }. */
export function readPng(file) {
  const b = fs.readFileSync(file);
  let width = 0, height = 0, channels = 0;
  const data = [];
  for (let at = 8; at < b.length;) {
    const len = b.readUInt32BE(at);
    const type = b.toString('latin1', at + 4, at + 8);
    const body = b.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || ![2, 6].includes(body[9])) throw new Error('unsupported PNG');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') data.push(body);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const up = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      let pred = 0;
      if (filter === 1) pred = a;
      else if (filter === 2) pred = up;
      else if (filter === 3) pred = (a + up) >> 1;
      else if (filter === 4) {
        const p = a + up - c, pa = Math.abs(p - a), pb = Math.abs(p - up), pc = Math.abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      px[y * stride + i] = (row[i] + pred) & 255;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray((y * width + x) * channels, (y * width + x) * channels + 3)] };
}

// A default handler for web and mail addresses and plain text, registered in
// the program's own XDG folders under `home` (a desktop entry and
// mimeapps.list, as a desktop environment writes them), which records what
// it is asked to open: answers a function that gives those addresses, in
// their order.
export function installHandler(home) {
  const log = path.join(home, 'opened.log');
  const script = path.join(home, 'handler.sh');
  fs.writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n`, { mode: 0o755 });
  const apps = path.join(home, 'home', '.local', 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const kinds = ['x-scheme-handler/https', 'x-scheme-handler/http', 'x-scheme-handler/mailto', 'text/plain'];
  fs.writeFileSync(path.join(apps, 'tarnel-test-handler.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test handler', `Exec=${script} %u`,
    `MimeType=${kinds.join(';')};`, 'NoDisplay=true', '',
  ].join('\n'));
  const config = path.join(home, 'home', '.config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]', ...kinds.map((k) => `${k}=tarnel-test-handler.desktop`), '',
  ].join('\n'));
  return () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// Bounded: a hung xdotool would otherwise block node's event loop, and with
// it every time-out of the test.
export const xdo = (...args) => execFileSync('xdotool', args.map(String), { timeout: 60000 }).toString();

export async function waitFor(fn, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A script for a frame of the page: what it can reach of the bridge (its own
// window.__TARNEL__, the host's message handler, the top page's bridge, a
// request sent through the handler), posted to the app page as {probe} 300 ms
// after it runs. `extra` is an object expression with facts of the frame's
// own, evaluated first.
export function bridgeProbe(extra = '{}') {
  return `
  const out = Object.assign(${extra}, { own: typeof window.__TARNEL__ });
  try { out.handler = typeof window.webkit.messageHandlers.tarnel; } catch (e) { out.handler = 'none'; }
  try { out.parent = typeof parent.__TARNEL__; } catch (e) { out.parent = 'blocked'; }
  try { out.top = typeof top.__TARNEL__.invoke; } catch (e) { out.top = 'blocked'; }
  out.sent = 'no';
  try {
    window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({ kind: 'invoke', name: 'app_quit', args: {} }))
      .then(() => { out.sent = 'answered'; }, () => { out.sent = 'rejected'; });
  } catch (e) { out.sent = 'unreachable'; }
  setTimeout(() => parent.postMessage({ probe: out }, '*'), 300);
`;
}

// Opens `file` in an editor tab of the current workspace and focuses it; the
// pointer goes over the window, where xdotool's keys land.
export async function openInEditor(p, file) {
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));
  await p.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});`);
  await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    if (!t || t.kind !== 'editor') return false;
    t.view.focus();
    return t.view.hasFocus;`));
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + 700, wy + 400);
}

// An HTML file of the home folder, "textes.html", opened with its preview in
// the "Textes" mode (its heading "Titre", then "Un mot"): answers { file,
// rects, fx, fy, chrome }: where its two texts are drawn in the frame
// ([x, y, width, height], as the page's own script reports them), the
// frame's place in the page and the window's height above the page; null
// when the previewed page did not report.
export async function openInTextesMode(p) {
  const file = path.join(p.home, 'home', 'textes.html');
  fs.writeFileSync(file, [
    '<!doctype html><html><body style="margin:20px;font:20px sans-serif">',
    '<h1>Titre</h1>',
    '<p>Un mot</p>',
    '<script>window.addEventListener("load", () => parent.postMessage({ rects:',
    '  [...document.querySelectorAll("tarnel-t")].map((e) => { const b = e.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; }) }, "*"));',
    '</script></body></html>',
  ].join('\n'));
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));
  const spot = await p.eval(`
    const P = window.__tarnelPage;
    const got = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.rects) resolve(e.data.rects); });
    });
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    tab.tools().querySelector('.ib.crayon').click();
    const rects = await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 10000))]);
    const f = tab.frame.getBoundingClientRect();
    return rects && { rects, fx: f.x, fy: f.y, chrome: outerHeight - innerHeight, textes: tab.textesOn };`);
  return spot && { file, ...spot };
}

// Where the middle of the element `expr` (a page expression) lies on the
// screen: [x, y] for xdotool.
export async function screenPoint(p, expr) {
  const spot = await p.eval(`
    const r = (${expr}).getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2), chrome: outerHeight - innerHeight };
  `);
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  return [wx + spot.x, wy + spot.chrome + spot.y];
}

// Opens a local terminal tab in the current workspace (window.__term) and
// waits for its terminal to start.
export async function openLocalTerminal(p) {
  await p.eval(`
    const { open, workspaces } = window.__tarnelPage;
    window.__term = await open.runAction('local', workspaces.state.current.layout.active);
    return true;
  `);
  await waitFor(() => p.eval('return window.__term.termId !== null'), 15000);
}

// Clicks into the terminal window.__term and waits until it has the keyboard.
export async function clickIntoTerminal(p) {
  const [x, y] = await screenPoint(p, 'window.__term.content');
  xdo('mousemove', x, y);
  xdo('click', 1);
  await waitFor(() => p.eval('return window.__term.hasFocus()'));
}

// Runs in the terminal window.__term a program that writes what it reads,
// byte for byte (the terminal raw, no echo), to a file of the home folder.
// Answers a function that waits until the program has read a Return since
// its previous call and answers all it read since then (bytes read after
// the Return too); `what` names the wait in its error.
export async function rawReader(p) {
  const got = path.join(p.home, 'home', 'got.bin');
  await p.eval(`window.__term.send(${JSON.stringify(`stty raw -echo; cat > '${got}'\r`)}); return true;`);
  await waitFor(() => p.eval('return window.__TARNEL__.invoke("pty_busy", { id: window.__term.termId })')
    .then((busy) => busy === 'cat'), 15000);
  let seen = 0;
  return async (what) => {
    const bytes = await waitFor(() => {
      const all = fs.readFileSync(got).subarray(seen);
      return all.includes(0x0d) ? all : null;
    }, 15000).catch(() => {
      throw new Error(`${what}: no Return read; the program read ${JSON.stringify(fs.readFileSync(got).subarray(seen).toString())}`);
    });
    seen += bytes.length;
    return bytes;
  };
}

// The processes whose parent is `pid`: [{ pid, comm }].
export function childProcesses(pid) {
  const found = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch { continue; }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid) found.push({ pid: Number(d), comm });
  }
  return found;
}

// The web processes started by the program (its WebKitWebProcess children).
export function webProcesses(pid) {
  return childProcesses(pid).filter((c) => c.comm.startsWith('WebKitWebProces')).map((c) => c.pid);
}

// Kills the program's one web process; answers its pid.
export function killWebProcess(p) {
  const pids = webProcesses(p.proc.pid);
  assert.equal(pids.length, 1, `web processes ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  return pids[0];
}
