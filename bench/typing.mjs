// The driver of bench/typing (see there for the method): the same keys typed
// into the editor of the real program (its test build) and into a textarea
// of a plain WebKitGTK window (tarnel_blank_window), both under the X server
// of xvfb-run, one window at a time; a 1,000-line and a 20,000-line file,
// keys 30 ms apart and in bursts of 20.
//
// TYPING_GROUPS (default 10) sets the groups of 20 keys per case;
// TYPING_RAW=<file.json> writes every key's times and the page's marks there.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Program, buildDir, endRun, freshHome, removeHome, runEnv, waitFor, xdo } from '../tests/window/harness.mjs';
import { GROUPS, MEASURE, PROBE, editorProbe, f, figures, pointerOver, typeCases } from './typing_support.mjs';
import { bigSource } from '../tests/page/big-source.mjs';

const FILES = [1000, 20000];
const CASES = [{ name: 'keys 30 ms apart', gap: 30 }, { name: 'bursts of 20', gap: 0 }];
// The first keys typed after the file opened, 30 ms apart: the page's code
// for typing runs for the first time (compiled then, and what it first sets
// up), which takes longer; shown on their own, out of the cases' figures.
const FIRST = { name: 'first keys', gap: 30, groups: 1 };
const LINE = 11; // the empty line typed into, near the top of the file
const SCREEN = 60; // more lines than the window shows
const blankProgram = path.join(buildDir, 'bench/tarnel_blank_window');

// A JavaScript source of `lines` lines whose line LINE is empty.
function source(lines) {
  const all = bigSource(lines / 10).split('\n');
  all[LINE - 1] = '';
  return all.join('\n');
}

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
  const run = runEnv(home);
  const proc = spawn(blankProgram, [url], { stdio: ['ignore', 'pipe', 'pipe'], env: run.env });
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
    kill: () => endRun(proc, exited, run.mark),
  };
}

async function runProgram(file) {
  const home = freshHome();
  const p = new Program({ home });
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    const where = await p.eval(editorProbe(file, LINE));
    pointerOver('^Tarnel$');
    const offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    const typed = typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] }, [FIRST, ...CASES]);
    const page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
    return { typed, page };
  } finally {
    await p.kill();
    await removeHome(home);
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
    const typed = typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] }, [FIRST, ...CASES]);
    xdo('key', 'F12');
    const { marks } = await waitFor(() => w.messages.find((m) => m.marks), 10000);
    return { typed, page: marks };
  } finally {
    await w.kill();
    await removeHome(home);
  }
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
