// Helper of window tests: starts the program's test build
// (build/tests/window/tarnel_test_window: the program with its test hooks)
// under the X server of the test run (xvfb-run), with HOME and the XDG folders
// in a temporary folder.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TARNEL_SOURCE_DIR ?? path.resolve(here, '../..');
export const buildDir = process.env.TARNEL_BUILD_DIR ?? path.join(sourceDir, 'build');
export const artifactsDir = path.join(buildDir, 'artifacts');
const program = process.env.TARNEL_PROGRAM ?? path.join(buildDir, 'tests/window/tarnel_test_window');

export function freshHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-window-'));
}

export class Program {
  // Starts the program; `home` is reused between runs to test what persists.
  constructor({ home = freshHome(), env = {}, binary = program, args = [] } = {}) {
    this.home = home;
    const h = path.join(home, 'home');
    fs.mkdirSync(h, { recursive: true });
    this.proc = spawn(binary, args, {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: {
        ...process.env, GDK_BACKEND: 'x11', HOME: h, USERPROFILE: h,
        XDG_CONFIG_HOME: path.join(h, '.config'), XDG_DATA_HOME: path.join(h, '.local/share'),
        XDG_CACHE_HOME: path.join(h, '.cache'), ...env,
      },
    });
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
  screenshot(file, window = 'main') {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    return this.request({ screenshot: file, window });
  }

  async kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

export const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString();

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
