// Helper of page tests: starts the test host (the real core serving the built
// page on 127.0.0.1) and a headless Chromium driven by playwright-core.
//
//   import { pageTest } from '../host/harness.mjs';
//   pageTest('saves a file', async ({ page, host }) => { ... });
//
// See README.md beside this file.
import { test, after } from 'node:test';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { endProcessesMarked } from '../support/marked-processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TARNEL_SOURCE_DIR ?? path.resolve(here, '../..');
export const buildDir = process.env.TARNEL_BUILD_DIR ?? path.join(sourceDir, 'build');
const hostBinary = process.env.TARNEL_TEST_HOST ?? path.join(buildDir, 'tests/host/tarnel_test_host');

// One running test host. `home` is the temporary folder that holds HOME and
// the XDG folders of the core.
export class Host {
  constructor(proc, info, home) {
    this.proc = proc;
    this.port = info.port;
    this.mcpPort = info.mcp;  // the assistant server's port (0 when it did not start)
    this.token = info.token;
    this.url = info.url;
    this.home = home;
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  // The address of a page of the app ("index.html" or "print.html").
  pageUrl(file = 'index.html') {
    return `http://127.0.0.1:${this.port}/${file}?t=${this.token}`;
  }

  async control(what, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}/__control/${what}`, {
      method: 'POST',
      headers: { 'X-Tarnel-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? '' : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${what}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  // The answer of the next "shell:dialog_open"/"shell:dialog_save": a path, a
  // list of paths, or null (cancelled). Without a queued answer a dialog is
  // cancelled.
  queueDialog(answer) { return this.control('dialog', { answer }); }
  // Every shell facility call so far: [{name, args, label}], in order
  // (includes "open_uri" calls of the core).
  calls() { return this.control('calls'); }
  // Sends an event to every page as if the core had emitted it.
  sendEvent(event, payload = null) { return this.control('event', { event, payload }); }
  // A file drop: {type: "enter"|"over"|"drop"|"leave", paths, x, y}.
  drop(drop) { return this.control('event', { event: 'shell:drop', payload: drop }); }
  // Values answered by "shell:window_metrics" ({outerX, outerY, scale, cursorX, cursorY}).
  setMetrics(m) { return this.control('metrics', m); }
  // The installed application menu: {language, text} (text: one line per entry).
  menu() { return this.control('menu'); }
  // A menu item chosen by the user, by its id ("quitter", "fichier-ouvrir", ...).
  chooseMenu(id) { return this.control('menu_event', { id }); }
  // The core's quitting flag.
  quitting() { return this.control('quitting'); }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    // Terminals the host started (shells, assistants) can outlive it for a
    // moment, writing their history into its home: wait for them first.
    await endProcessesOf(this.home);
    if (!process.env.TARNEL_KEEP_TEST_DIR) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// The processes a host started: each inherits its home in TARNEL_HOST_HOME.
const endProcessesOf = (home) => endProcessesMarked(`TARNEL_HOST_HOME=${home}`);

// Starts a test host with a fresh home folder (or `home`, created if missing).
// With `events`, every event of the core is appended to that file as one JSON
// line {name, payload}.
export async function startHost({ home, env = {}, events } = {}) {
  home = home ?? fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-page-'));
  fs.mkdirSync(home, { recursive: true });
  const args = ['--home', home, ...(events ? ['--events', events] : [])];
  const proc = spawn(hostBinary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The caller's agent stays out unless a test gives one.
    env: { ...process.env, SSH_AUTH_SOCK: '', ...env, TARNEL_HOST_HOME: home },
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const lines = readline.createInterface({ input: proc.stdout });
  let timer;
  let info;
  try {
    info = await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('test host not ready: ' + stderr)), 60000);
      proc.on('exit', (code) => reject(new Error(`test host ended (${code}): ${stderr}`)));
      lines.on('line', (line) => {
        if (line.startsWith('TARNEL_TEST_HOST ')) resolve(JSON.parse(line.slice(17)));
      });
    });
  } catch (e) {
    // A host that never got ready is ended with what it started: left
    // running, it would keep the test file's process alive.
    if (proc.exitCode === null && proc.signalCode === null) {
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await exited;
    }
    await endProcessesOf(home);
    throw e;
  } finally {
    clearTimeout(timer);
  }
  const host = new Host(proc, info, home);
  proc.stderr.on('data', (d) => { host.stderr += d; });
  return host;
}

let browserPromise = null;
let browserHome = null;

// Closes the shared page and browser once the file's tests are done.
after(async () => {
  const shared = await sharedPagePromise?.catch(() => null);
  if (shared) await shared.close();
  if (browserPromise) await (await browserPromise).close();
  if (browserHome) fs.rmSync(browserHome, { recursive: true, force: true });
});

// The headless Chromium shared by the tests of one file.
export function browser() {
  if (!browserPromise) {
    // Chromium keeps crash reports and caches under HOME: a folder of its own.
    browserHome = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-chromium-'));
    browserPromise = chromium.launch({
      env: { ...process.env, HOME: browserHome, XDG_CONFIG_HOME: path.join(browserHome, '.config'),
             XDG_CACHE_HOME: path.join(browserHome, '.cache') },
      executablePath: process.env.TARNEL_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  }
  return browserPromise;
}

let contextPromise = null;

// The browser context shared by the tests of one file. Each test host listens
// on its own port, so pages of different hosts never share local storage.
function sharedContext() {
  contextPromise = contextPromise ?? browser().then((b) => b.newContext({ viewport: { width: 1400, height: 900 } }));
  return contextPromise;
}

// Starts a host (unless `host` is given) and opens one of its pages. Resolves
// once the page has loaded; window.__TARNEL__ is there from the start.
// `errors` collects uncaught page errors and console errors. With
// `freshContext`, the page gets a browser context of its own (for example for
// another viewport).
export async function openPage({ file = 'index.html', host, freshContext = false, viewport } = {}) {
  const ownHost = !host;
  host = host ?? await startHost();
  const context = freshContext || viewport
    ? await (await browser()).newContext({ viewport: viewport ?? { width: 1400, height: 900 } })
    : await sharedContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(host.pageUrl(file));
  if (!(await page.evaluate(() => window.__TARNEL__ !== undefined))) {
    throw new Error('window.__TARNEL__ missing in ' + file);
  }
  return {
    page, host, context, errors,
    async close() {
      if (context !== await contextPromise) await context.close();
      else await page.close();
      if (ownHost) await host.stop();
    },
  };
}

// The host and index.html page shared by the file's tests that ask for them
// (`shared: true`), started by the first such test; ended before the browser.
let sharedPagePromise = null;

// A node test with a fresh host and page: fn({page, host, context, errors}).
// With `shared: true` the test takes the host and page that the file's other
// shared tests use (quicker: no host to start, no page to load), for tests
// that neither end the host nor count what it saw; `errors` then holds what
// the page reported during this test only.
export function pageTest(name, options, fn) {
  if (typeof options === 'function') { fn = options; options = {}; }
  const { shared = false, ...open } = options;
  if (shared && Object.keys(open).length > 0) throw new Error('a shared page takes no options');
  return test(name, async (t) => {
    if (shared) {
      sharedPagePromise = sharedPagePromise ?? openPage({ freshContext: true });
      const env = await sharedPagePromise;
      env.errors.length = 0;
      await fn({ ...env, t });
      return;
    }
    const env = await openPage(open);
    try {
      await fn({ ...env, t });
    } finally {
      await env.close();
    }
  });
}
