// The driver of bench/typing (see there for the method): the same keys typed
// into the editor of the real program (its test build) and into a textarea
// of a plain WebKitGTK window (tarnel_blank_window), both under the X server
// of xvfb-run, one window at a time; a 1,000-line and a 20,000-line file,
// keys 30 ms apart and in bursts of 20.
//
// TYPING_GROUPS (default 10) sets the groups of 20 keys per case;
// TYPING_RAW=<file.json> writes every key's times and the page's marks there.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Program, buildDir, freshHome, waitFor, xdo } from '../tests/window/harness.mjs';
import { bigSource } from '../tests/page/big-source.mjs';

const GROUPS = Number(process.env.TYPING_GROUPS || 10);
const FILES = [1000, 20000];
const CASES = [{ name: 'keys 30 ms apart', gap: 30 }, { name: 'bursts of 20', gap: 0 }];
// The first keys typed after the file opened, 30 ms apart: the page's code
// for typing runs for the first time (compiled then, and what it first sets
// up), which takes longer; shown on their own, out of the cases' figures.
const FIRST = { name: 'first keys', gap: 30 };
const LINE = 11; // the empty line typed into, near the top of the file
const SCREEN = 60; // more lines than the window shows
const keysProgram = path.join(buildDir, 'bench/bench_typing_keys');
const blankProgram = path.join(buildDir, 'bench/tarnel_blank_window');

// A JavaScript source of `lines` lines whose line LINE is empty.
function source(lines) {
  const all = bigSource(lines / 10).split('\n');
  all[LINE - 1] = '';
  return all.join('\n');
}

// Installed in either page, with `count()` (the number of "m" in the typed
// line as the DOM shows it) and `where()` (the typed line's place, in the
// page's coordinates) defined before it. Per key "m" it keeps, on the clock
// performance.timeOrigin + performance.now() (ms since the epoch, as the
// key program's):
//   kd     its keydown reaching the page;
//   dom    the DOM showing its character (a mutation observer, or the
//          textarea's input event);
//   frame  the first animation frame after that;
//   after  a task posted from that frame, run once the frame's rendering
//          (style, layout, paint of the page) is done.
// The page's offset on the screen comes from the first mouse move over it
// (screenX - clientX). What it learns is kept in window.__typing; where
// there is a handler "bench" (the plain window), the offset is posted to it
// at once and the marks at the key F12, once typing is over.
const PROBE = `
  const S = window.__typing = { kd: [], shown: [], offset: null };
  const clock = () => performance.timeOrigin + performance.now();
  const post = (m) => { try { window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m)); } catch {} };
  addEventListener('keydown', (e) => {
    if (e.key === 'm') S.kd.push(clock());
    if (e.key === 'F12') post({ marks: { kd: S.kd, shown: S.shown, blocks: S.blocks } });
  }, true);
  addEventListener('mousemove', (e) => {
    if (S.offset) return;
    S.offset = [e.screenX - e.clientX, e.screenY - e.clientY];
    post({ offset: S.offset, where: where() });
  }, true);
  // Blocks of the page's main thread over 50 ms: gaps between the turns of
  // a 10 ms timer.
  S.blocks = [];
  let beat = clock();
  setInterval(() => {
    const now = clock();
    if (now - beat > 50) S.blocks.push([beat, now]);
    beat = now;
  }, 10);
  let base = 0, last = 0, most = 0;
  S.check = () => {
    const n = count();
    if (n > last) {
      const dom = clock(), keys = [];
      for (let k = last; k < n; k++) keys.push(base + k);
      requestAnimationFrame(() => {
        const frame = clock();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          const after = clock();
          for (const k of keys) S.shown[k] = { dom, frame, after };
        };
        ch.port2.postMessage(0);
      });
    }
    most = Math.max(most, n);
    if (n === 0 && most > 0) { base += most; most = 0; }
    last = n;
  };`;

// Pixels of the line in the page: { x: the first character's left edge,
// top, height: the line's, advance: one character's width }. The advance is
// measured on 100 characters in the target's own font.
const MEASURE = `(target) => {
  const s = document.createElement('span');
  s.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
  s.style.font = getComputedStyle(target).font;
  s.textContent = 'm'.repeat(100);
  document.body.appendChild(s);
  const advance = s.getBoundingClientRect().width / 100;
  s.remove();
  return advance;
}`;

// The plain window's page: a textarea filling the window, in the editor's
// font, colours and line height, holding what the window shows of the same
// text (its first SCREEN lines), the caret at the start of the typed line.
// Not the whole text: WebKit's textarea lays out its whole text again on
// each key, which takes seconds per key at 20,000 lines; the yardstick is
// the cost of a key through X, GTK and WebKit to a painted character, with
// the same glyphs on the screen.
function plainPage(dir, text) {
  const file = path.join(dir, 'plain.html');
  fs.writeFileSync(file, `<!doctype html><html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; background: #1b1c1f; }
  textarea { position: absolute; inset: 0; width: 100%; height: 100%; box-sizing: border-box; margin: 0;
    border: 0; padding: 0; outline: none; resize: none; white-space: pre; overflow: auto;
    font: 14px "DejaVu Sans Mono", monospace; line-height: 21.7px;
    background: #1b1c1f; color: #dcdde2; caret-color: #e9a23b; }
</style></head><body><textarea id="t" wrap="off" spellcheck="false"></textarea><script>
  const ta = document.getElementById('t');
  ta.value = ${JSON.stringify(text)};
  const lineStart = ta.value.split('\\n').slice(0, ${LINE - 1}).join('\\n').length + 1;
  const count = () => (ta.value.slice(lineStart).split('\\n')[0].match(/m/g) || []).length;
  const where = () => {
    const r = ta.getBoundingClientRect();
    const lh = parseFloat(getComputedStyle(ta).lineHeight);
    return { x: r.left, top: r.top + ${LINE - 1} * lh - ta.scrollTop, height: lh, advance: (${MEASURE})(ta) };
  };
  ${PROBE}
  ta.addEventListener('input', () => S.check());
  ta.focus();
  ta.setSelectionRange(lineStart, lineStart);
  ta.scrollTop = 0;
</script></body></html>`);
  return `file://${file}`;
}

// The plain window on `url`: { proc, messages, kill }.
async function startPlain(url, home) {
  const h = path.join(home, 'home');
  fs.mkdirSync(h, { recursive: true });
  const proc = spawn(blankProgram, [url], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env, GDK_BACKEND: 'x11', HOME: h, XDG_CONFIG_HOME: path.join(h, '.config'),
      XDG_DATA_HOME: path.join(h, '.local/share'), XDG_CACHE_HOME: path.join(h, '.cache'),
    },
  });
  const messages = [];
  let ready;
  const isReady = new Promise((r) => { ready = r; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line === 'TARNEL_READY') ready();
    if (line.startsWith('TARNEL_MESSAGE ')) messages.push(JSON.parse(line.slice(15)));
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await Promise.race([isReady, exited.then(() => { throw new Error('the plain window ended'); })]);
  return {
    messages,
    kill: async () => { if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGKILL'); await exited; } },
  };
}

// Moves the pointer over the window named `name`, below the typed line:
// the page learns its place on the screen, and keys go to that window.
function pointerOver(name) {
  const geo = xdo('search', '--onlyvisible', '--name', name, 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + 1000, wy + 700);
}

// Runs the key program for each case on the line at `where` (screen
// coordinates); answers { [case]: [{ k, sent, painted }] }.
function typeCases(where) {
  const out = {};
  let k0 = 0;
  for (const c of [FIRST, ...CASES]) {
    const groups = c === FIRST ? 1 : GROUPS;
    const text = execFileSync(keysProgram, [where.x, where.top, where.advance, where.height, groups, c.gap].map(String),
      { encoding: 'utf8', timeout: 600000 });
    out[c.name] = text.trim().split('\n').map((l) => {
      const [, k, sent, painted] = l.split(' ');
      return { k: Number(k) + k0, sent: Number(sent), painted: Number(painted) };
    });
    k0 += groups * 20;
  }
  return out;
}

async function runProgram(file) {
  const home = freshHome();
  const p = new Program({ home });
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    const where = await p.eval(`
      const P = window.__tarnelPage;
      await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
      const tab = P.workspaces.activeTab();
      const view = tab.view;
      const line = view.state.doc.line(${LINE});
      view.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
      view.focus();
      const count = () => {
        const at = view.domAtPos(view.state.doc.line(${LINE}).from).node;
        const el = (at.nodeType === 1 ? at : at.parentNode).closest('.cm-line');
        return el ? (el.textContent.match(/m/g) || []).length : 0;
      };
      const where = () => {
        const c = view.coordsAtPos(view.state.doc.line(${LINE}).from);
        const b = view.lineBlockAt(view.state.doc.line(${LINE}).from);
        return { x: c.left, top: b.top + view.documentTop, height: b.height, advance: (${MEASURE})(view.contentDOM) };
      };
      ${PROBE}
      new MutationObserver(() => S.check()).observe(view.contentDOM, { subtree: true, childList: true, characterData: true });
      await new Promise((r) => setTimeout(r, 1000));
      if (!view.hasFocus) throw new Error('the editor has no focus');
      return where();`);
    pointerOver('^Tarnel$');
    const offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    const typed = typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] });
    const page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
    return { typed, page };
  } finally {
    await p.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function runPlain(text) {
  const home = freshHome();
  const w = await startPlain(plainPage(home, text), home);
  try {
    pointerOver('^Blank$');
    const first = await waitFor(() => w.messages.find((m) => m.offset), 10000);
    await new Promise((r) => setTimeout(r, 1000));
    const { offset, where } = first;
    const typed = typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] });
    xdo('key', 'F12');
    const { marks } = await waitFor(() => w.messages.find((m) => m.marks), 10000);
    return { typed, page: marks };
  } finally {
    await w.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const pct = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const med = (v) => pct(v, 0.5);
const f = (v) => (v === undefined || Number.isNaN(v) ? '-' : v.toFixed(1));

// { median, p95 } of key-to-pixels, and the page's own marks.
function figures(run, caseName) {
  const keys = run.typed[caseName];
  const lat = keys.map((x) => x.painted - x.sent);
  const dom = [], after = [], early = [];
  for (const x of keys) {
    const s = run.page.shown[x.k];
    if (!s) continue;
    dom.push(s.dom - x.sent);
    after.push(s.after - x.sent);
    if (x.painted < s.dom - 2) early.push(x.k); // the page's clock is good to about 1 ms
  }
  const kd = keys.map((x) => run.page.kd[x.k] - x.sent).filter((v) => !Number.isNaN(v));
  // The longest block of the page's main thread while the case ran.
  const from = Math.min(...keys.map((x) => x.sent)), to = Math.max(...keys.map((x) => x.painted));
  const block = Math.max(0, ...run.page.blocks.filter(([s, e]) => e > from && s < to).map(([s, e]) => e - s));
  return { median: med(lat), p95: pct(lat, 0.95), max: Math.max(...lat), n: lat.length, dom: med(dom), after: med(after), kd: med(kd), early: early.length, marks: dom.length, block };
}

const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
console.log(`typing: key sent with XTest to the character on the screen, ${GROUPS} groups of 20 keys per case`);
console.log(`load average before: ${load()} (${os.cpus().length} processors)`);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-typing-'));
const raw = {};
try {
  for (const lines of FILES) {
    const text = source(lines);
    const file = path.join(dir, `ledger-${lines}.js`);
    fs.writeFileSync(file, text);
    const program = await runProgram(file);
    const plain = await runPlain(text.split('\n').slice(0, SCREEN).join('\n'));
    raw[lines] = { program, plain };
    console.log(`${lines.toLocaleString('en')} lines:`);
    {
      const a = figures(program, FIRST.name), b = figures(plain, FIRST.name);
      console.log(`  the first 20 keys after the open, 30 ms apart: editor median ${f(a.median)} ms, slowest ${f(a.max)} ms; ` +
        `textarea median ${f(b.median)} ms, slowest ${f(b.max)} ms`);
    }
    for (const c of CASES) {
      const a = figures(program, c.name), b = figures(plain, c.name);
      console.log(`  ${c.name}: editor median ${f(a.median)} ms, p95 ${f(a.p95)} ms; textarea median ${f(b.median)} ms, p95 ${f(b.p95)} ms; ` +
        `ratio median ${(a.median / b.median).toFixed(2)}, p95 ${(a.p95 / b.p95).toFixed(2)} (target p95 <= 1.5, under 50 ms)`);
      console.log(`    in the page (medians from the key sent): editor keydown ${f(a.kd)}, DOM ${f(a.dom)}, frame done ${f(a.after)} ms; ` +
        `textarea keydown ${f(b.kd)}, DOM ${f(b.dom)}, frame done ${f(b.after)} ms`);
      console.log(`    longest block of the page's main thread while typing (over 50 ms): editor ${a.block ? `${f(a.block)} ms` : 'none'}, ` +
        `textarea ${b.block ? `${f(b.block)} ms` : 'none'}`);
      for (const [who, x] of [['editor', a], ['textarea', b]]) {
        if (x.marks < x.n) console.log(`    note: the ${who}'s page marked ${x.marks} of ${x.n} keys`);
        if (x.early) console.log(`    CHECK: ${x.early} ${who} keys seen on the screen over 2 ms before the page's DOM had them (misplaced cells or clocks)`);
      }
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (process.env.TYPING_RAW) fs.writeFileSync(process.env.TYPING_RAW, JSON.stringify(raw));
console.log(`load average after: ${load()}`);
