// The driver of bench/terminal-flood's pace cases (see there): how long a
// terminal of the real program's window (its test build, under the X server
// of xvfb-run) takes to show a program's whole output, beside a plain reader
// of a pseudo-terminal of the same size (bench/plain_pty.py) running the same
// program in the same run.
//
// The time of a terminal is from the command line sent to the shell to the
// emulator parsing the title the shell sets after the program ends: by then
// the whole output has been parsed.
//
// PACE_CASES picks some of: idle, typing, unmapped, tab-hidden, eight, paste.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Program, freshHome, sourceDir, waitFor, xdo } from '../tests/window/harness.mjs';
import { bigSource } from '../tests/page/big-source.mjs';
import { editorProbe, f, figures, pointerOver, typer } from './typing_support.mjs';

const CASES = (process.env.PACE_CASES || 'idle,typing,unmapped,tab-hidden,eight,paste').split(',');
const SEQ = 'seq 1 2000000';
const EIGHT = 'seq 1 500000';
const LOG_MB = 20;
const PASTE_MB = 5;
const LINE = 11;
const KEYS = { name: 'keys 30 ms apart', gap: 30 };
// Typed first and not counted: the first keys into a freshly opened editor
// are slow whatever else runs.
const FIRST = { name: 'first keys', gap: 30, groups: 1 };
const plainPy = path.join(sourceDir, 'bench/plain_pty.py');
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-pace-'));
const logFile = path.join(dir, 'build.log');
const pasteFile = path.join(dir, 'paste.txt');
const pastedFile = path.join(dir, 'pasted.txt');
const editorFile = path.join(dir, 'ledger-1000.js');
const otherFile = path.join(dir, 'notes.txt');

// A log of LOG_MB MB: lines of varied lengths as a build or a server writes.
function makeLog() {
  const out = fs.openSync(logFile, 'w');
  let size = 0;
  for (let i = 0; size < LOG_MB << 20; i++) {
    const line = `2026-12-16 13:${String(i % 60).padStart(2, '0')}:07.${String(i % 1000).padStart(3, '0')} INFO  [worker-${i % 8}] ` +
      `request ${i} GET /api/items/${i * 7 % 10007}?page=${i % 13} served in ${i % 97} ms${' (cache miss, backend 10.0.0.7)'.repeat(i % 3)}\n`;
    fs.writeSync(out, line);
    size += line.length;
  }
  fs.closeSync(out);
}

// PASTE_MB MB of lines, made the same way here and in the page; a
// terminal pastes their ends as CR.
const PASTE_TEXT = `(() => {
  const parts = [];
  let size = 0;
  for (let i = 0; size < ${PASTE_MB << 20}; i++) {
    const line = 'paste line ' + i + ': the quick brown fox jumps over the lazy dog 0123456789\\n';
    parts.push(line);
    size += line.length;
  }
  return parts.join('');
})()`;
function makePaste() {
  // eslint-disable-next-line no-eval
  const text = (0, eval)(PASTE_TEXT);
  fs.writeFileSync(pasteFile, text.replaceAll('\n', '\r'));
  return text.length;
}

/** Seconds of the plain reader, `count` copies at once. */
function plain(cols, rows, command, { count = 1, paste = null } = {}) {
  const args = [plainPy, cols, rows, '--count', count, ...(paste ? ['--paste', paste] : []), '--', 'sh', '-c', command];
  return JSON.parse(execFileSync('python3', args.map(String), { encoding: 'utf8', timeout: 600000 })).seconds;
}

// In the page: runs `command` in the shell of `tab` and answers the
// milliseconds until the emulator has parsed the title set after it.
const TIMER = `
  let mark = 0;
  window.__timed = (tab, command) => new Promise((resolve) => {
    const key = 'pace-' + (++mark);
    const sub = tab.term.onTitleChange((t) => {
      if (t !== key) return;
      sub.dispose();
      resolve(performance.now() - t0);
    });
    const t0 = performance.now();
    tab.send(command + "; printf '\\\\033]2;%s\\\\007' " + key + "\\r");
  });
  return true;`;

async function newProgram() {
  const p = new Program({ home: freshHome() });
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  await p.eval(TIMER);
  return p;
}

// The editor in the left half, `n` terminals in the right one (the last
// shown); answers their size.
async function layout(p, n = 1) {
  await p.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(editorFile)});
    return true;`);
  await p.eval(`
    const P = window.__tarnelPage;
    const layout = P.workspaces.state.current.layout;
    layout.split(layout.active, 'row');
    window.__tabs = [];
    for (let i = 0; i < ${n}; i++) {
      const tab = P.terminal.localTerminal(null);
      window.__tabs.push(tab);
      layout.add(tab);
    }
    return true;`);
  await waitFor(() => p.eval('return window.__tabs.every((t) => t.termId !== null)'), 60000);
  // Each shell ready: it has answered a first line.
  await p.eval('await Promise.all(window.__tabs.map((t) => window.__timed(t, "true"))); return true;');
  // The editor has the keyboard.
  const where = await p.eval(editorProbe(editorFile, LINE));
  return { where, size: await p.eval('return { cols: window.__tabs[0].term.cols, rows: window.__tabs[0].term.rows }') };
}

const timed = (p, command, i = 0) => p.eval(`return window.__timed(window.__tabs[${i}], ${JSON.stringify(command)})`);
const window_ = () => xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
const ratio = (page, plainS) => `${(page / 1000).toFixed(2)} s, plain ${plainS.toFixed(2)} s: ${(page / 1000 / plainS).toFixed(2)}x`;

const results = {};
const say = (text) => console.log(text);

async function caseIdle(p, size) {
  for (const [name, command] of [[SEQ, SEQ], [`cat of a ${LOG_MB} MB log`, `cat '${logFile}'`]]) {
    const pl = plain(size.cols, size.rows, command)[0];
    const ms = await timed(p, command);
    results[`idle ${name}`] = ms;
    say(`  visible idle terminal, ${name}: ${ratio(ms, pl)} (target <= 2x) [load ${load()}]`);
  }
}

async function caseTyping(p, size, where) {
  pointerOver('^Tarnel$');
  const offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
  const type = typer({ ...where, x: where.x + offset[0], top: where.top + offset[1] });
  type([FIRST]);
  const pl = plain(size.cols, size.rows, SEQ)[0];
  const idle = await timed(p, SEQ);
  const running = timed(p, SEQ);
  const typed = type([KEYS]);
  const ms = await running;
  const page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
  const fig = figures({ typed, page }, KEYS.name);
  say(`  ${SEQ} while keys are typed into the editor beside it: ${ratio(ms, pl)}; idle in the same run ${(idle / 1000).toFixed(2)} s: ` +
    `${(idle / ms).toFixed(2)} of the idle pace (target >= 0.5); editor key to paint median ${f(fig.median)} ms, p95 ${f(fig.p95)} ms (target <= 100 ms) [load ${load()}]`);
}

async function caseUnmapped(p, size) {
  for (const [name, command] of [[SEQ, SEQ], [`cat of a ${LOG_MB} MB log`, `cat '${logFile}'`]]) {
    const pl = plain(size.cols, size.rows, command)[0];
    const idle = await timed(p, command);
    const win = window_();
    xdo('windowunmap', '--sync', win);
    await waitFor(() => p.eval('return document.hidden'), 10000);
    const ms = await timed(p, command);
    const stillHidden = await p.eval('return document.hidden');
    xdo('windowmap', '--sync', win);
    await waitFor(() => p.eval('return !document.hidden'), 10000);
    say(`  window unmapped${stillHidden ? '' : ' (the page showed again before the end!)'}, ${name}: ${ratio(ms, pl)}; ` +
      `visible idle in the same run ${(idle / 1000).toFixed(2)} s (target: no slower) [load ${load()}]`);
  }
}

async function caseTabHidden(p, size) {
  const pl = plain(size.cols, size.rows, SEQ)[0];
  const idle = await timed(p, SEQ);
  // An editor tab in front of the terminal in its group.
  await p.eval(`
    const P = window.__tarnelPage;
    const ws = P.workspaces.state.current;
    ws.layout.focus(window.__tabs[0].host);
    await P.open.openFile(ws, P.core.localBackend, ${JSON.stringify(otherFile)});
    return true;`);
  const hidden = await p.eval('return window.__tabs[0].content.clientWidth === 0');
  const ms = await timed(p, SEQ);
  say(`  terminal tab hidden behind an editor tab${hidden ? '' : ' (the tab was not hidden!)'}, ${SEQ}: ${ratio(ms, pl)}; ` +
    `visible idle in the same run ${(idle / 1000).toFixed(2)} s (target: no slower) [load ${load()}]`);
}

async function caseEight(p, size) {
  const one = plain(size.cols, size.rows, EIGHT)[0];
  const eight = plain(size.cols, size.rows, EIGHT, { count: 8 });
  const all = await p.eval(`return Promise.all(window.__tabs.map((t) => window.__timed(t, ${JSON.stringify(EIGHT)})))`);
  const worst = Math.max(...all) / 1000;
  say(`  8 terminals at once, each \`${EIGHT}\`: ${all.map((v) => (v / 1000).toFixed(2)).join(', ')} s; ` +
    `plain: one alone ${one.toFixed(2)} s, 8 at once ${Math.min(...eight).toFixed(2)}-${Math.max(...eight).toFixed(2)} s; ` +
    `slowest terminal ${(worst / one).toFixed(2)}x one plain, ${(worst / Math.max(...eight)).toFixed(2)}x the slowest of 8 plain (target <= 3x) [load ${load()}]`);
}

async function casePaste(p, size, pasteSize) {
  const command = `head -c ${pasteSize} > '${pastedFile}'`;
  const pl = plain(size.cols, size.rows, command, { paste: pasteFile })[0];
  fs.rmSync(pastedFile, { force: true });
  const ms = await p.eval(`
    const tab = window.__tabs[0];
    const text = ${PASTE_TEXT};
    const sent = performance.now();
    const done = window.__timed(tab, ${JSON.stringify(command)});
    await new Promise((r) => setTimeout(r, 300));
    const pasted = performance.now();
    tab.term.paste(text);
    return (await done) - (pasted - sent);`);
  const same = fs.existsSync(pastedFile) && fs.readFileSync(pastedFile, 'latin1') === fs.readFileSync(pasteFile, 'latin1').replaceAll('\r', '\n');
  say(`  paste of ${PASTE_MB} MB with echo on into \`head -c\`: ${ratio(ms, pl)}; the program got it ${same ? 'byte for byte' : 'CHANGED'} [load ${load()}]`);
}

try {
  makeLog();
  const pasteSize = makePaste();
  const all = bigSource(100).split('\n');
  all[LINE - 1] = '';
  fs.writeFileSync(editorFile, all.join('\n'));
  fs.writeFileSync(otherFile, 'notes\n');
  say(`machine: ${os.cpus().length} processors; load ${load()}`);
  for (const c of CASES) {
    const p = await newProgram();
    try {
      const { where, size } = await layout(p, c === 'eight' ? 8 : 1);
      if (c === 'idle') await caseIdle(p, size);
      else if (c === 'typing') await caseTyping(p, size, where);
      else if (c === 'unmapped') await caseUnmapped(p, size);
      else if (c === 'tab-hidden') await caseTabHidden(p, size);
      else if (c === 'eight') await caseEight(p, size);
      else if (c === 'paste') await casePaste(p, size, pasteSize);
    } finally {
      await p.kill();
    }
    await sleep(500);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
