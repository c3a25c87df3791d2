// bench/panel-output in the real program (its test build, under the X server
// of xvfb-run): a panel tab in the right split, an editor of a 20,000-line
// file in the left one. Each order of the panel is run with a click of the
// page (the button's own click handler, stamped on the page's clock), then
// keys are typed into the editor with the key program of bench/typing (XTest
// to the painted character) while the command runs and its card fills.
//
// Per case: the time from the click to the first frame after the card shows
// its end; the longest gap between two frames of the page from the click to
// a second after that end (requestAnimationFrame); the editor's key to
// paint; and the highest resident memory (VmRSS, looked at every 50 ms by
// another process) of the core and of the web process against what each
// held just before the click, and what each holds 5 s after the card was
// removed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Program, freshHome, removeHome, waitFor } from '../tests/window/harness.mjs';
import { bigSource } from '../tests/page/big-source.mjs';
import { GROUPS, editorProbe, f, figures, pointerOver, typeCases } from './typing_support.mjs';

const LINE = 11;
const KEYS = { name: 'keys 30 ms apart', gap: 30 };
const FIRST = { name: 'first keys', gap: 30, groups: 1 };
const MB = 1024 * 1024;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The orders, each a case; `limit` is the order's own time limit.
const CASES = [
  { titre: 'aucune', commande: null },
  { titre: 'seq 10000000', commande: ['seq', '10000000'], limit: 600 },
  { titre: 'une ligne de 50 Mo', commande: ['sh', '-c', `head -c ${50 * MB} /dev/zero | tr '\\0' x`], limit: 600 },
  { titre: 'yes pendant 20 s', commande: ['yes'], limit: 20 },
];

// Resident memory of the processes given, the highest seen every 50 ms
// until standard input ends: printed then as JSON.
const SAMPLER = `
  const fs = require('node:fs');
  const pids = process.argv.slice(1).map(Number);
  const peak = pids.map(() => 0);
  const rss = (pid) => {
    try {
      const m = /VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
      return m ? Number(m[1]) * 1024 : 0;
    } catch { return 0; }
  };
  const look = () => pids.forEach((p, i) => { peak[i] = Math.max(peak[i], rss(p)); });
  look();
  const t = setInterval(look, 50);
  process.stdin.on('end', () => { clearInterval(t); look(); process.stdout.write(JSON.stringify(peak)); });
  process.stdin.resume();`;

function rss(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// The web process of the program: the descendant named WebKitWebProcess.
function webProcess(root) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    try {
      if (fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')) return p;
    } catch { /* gone */ }
    todo.push(...(kids.get(p) || []));
  }
  throw new Error('no web process');
}

function sampler(pids) {
  const child = spawn(process.execPath, ['-e', SAMPLER, ...pids.map(String)], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const done = new Promise((resolve) => child.on('close', () => resolve(out ? JSON.parse(out) : null)));
  return { stop: () => { child.stdin.end(); return done; }, kill: () => child.kill() };
}

// In the page: the gaps between frames, and when the newest card of the
// panel tab first showed its end at a frame (a task posted from the first
// frame after it lost its running mark).
const PROBE = `
  const clock = () => performance.timeOrigin + performance.now();
  const B = window.__panelBench = { gap: 0, clicked: 0, ended: 0, until: 0 };
  let last = clock();
  const frame = () => {
    const t = clock();
    if (B.clicked && (!B.until || t <= B.until)) B.gap = Math.max(B.gap, t - last);
    last = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  B.cards = () => document.querySelector('.tab-content.pan .pan-cartes');
  new MutationObserver(() => {
    const card = B.cards().firstElementChild;
    if (!B.clicked || B.ended || B.seen || !card || card.classList.contains('en-cours')) return;
    B.seen = true;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { B.ended = clock(); B.until = B.ended + 1000; };
      ch.port2.postMessage(0);
    });
  }).observe(B.cards(), { subtree: true, attributes: true, attributeFilter: ['class'] });`;

async function run(file) {
  const home = freshHome();
  const panels = path.join(home, 'home/.config/ch.vorkant.tarnel/panneaux');
  fs.mkdirSync(panels, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-panel-'));
  fs.writeFileSync(path.join(panels, 'bench.json'), JSON.stringify({
    nom: 'Bench', dossier: work, rafraichir_s: 0,
    blocs: [{ type: 'boutons', ordres: CASES.filter((c) => c.commande).map((c) => ({ titre: c.titre, commande: c.commande, affichage: 'texte', delai_s: c.limit })) }],
  }));
  const p = new Program({ home });
  let watch = null;
  const results = [];
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    // The panel in a split of its own on the right, the editor on the left.
    await waitFor(() => p.eval('return !!document.querySelector(\'#side-panneaux button[aria-label="Bench"]\')'), 20000);
    await p.eval(`
      const P = window.__tarnelPage;
      document.querySelector('#side-panneaux button[aria-label="Bench"]').click();
      for (let i = 0; i < 200 && P.workspaces.activeTab()?.kind !== 'panel'; i++) await new Promise((r) => setTimeout(r, 50));
      const L = P.workspaces.state.current.layout;
      L.split(L.active, 'row', P.workspaces.activeTab(), L.active);
      L.focus(L.groups[0]);
      ${PROBE}`);
    // The split laid out before the editor's line is placed.
    await new Promise((r) => setTimeout(r, 2000));
    const where = await p.eval(editorProbe(file, LINE));
    pointerOver('^Tarnel$');
    const offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    const at = { ...where, x: where.x + offset[0], top: where.top + offset[1] };
    typeCases(at, [FIRST]);
    const core = p.proc.pid;
    const web = webProcess(core);

    for (const c of CASES) {
      await new Promise((r) => setTimeout(r, 2000));
      const loadBefore = load();
      if (!c.commande) {
        // The yardstick: the same keys with no command running.
        await p.eval('window.__typing.kd = []; window.__typing.shown = []; window.__typing.blocks = [];');
        const typed = { typed: typeCases(at, [KEYS]) };
        typed.page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
        results.push({ c, load: loadBefore, keys: figures(typed, KEYS.name) });
        continue;
      }
      const idle = [rss(core), rss(web)];
      watch = sampler([core, web]);
      await p.eval(`
        const B = window.__panelBench;
        Object.assign(B, { gap: 0, ended: 0, until: 0, seen: false });
        B.clicked = performance.timeOrigin + performance.now();
        const b = [...document.querySelectorAll('.tab-content.pan .pan-ordre')].find((x) => x.dataset.titre === ${JSON.stringify(c.titre)});
        b.click();`);
      await p.eval('window.__typing.kd = []; window.__typing.shown = []; window.__typing.blocks = [];');
      const typed = { typed: typeCases(at, [KEYS]) };
      typed.page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
      const end = await waitFor(() => p.eval(`const B = window.__panelBench;
        return B.ended && performance.timeOrigin + performance.now() > B.until ? { ended: B.ended, clicked: B.clicked, gap: B.gap } : null;`), 600000);
      const peak = await watch.stop();
      watch = null;
      const body = await p.eval('return window.__panelBench.cards().firstElementChild.querySelector(".pan-carte-corps").textContent.length');
      await p.eval('window.__panelBench.cards().firstElementChild.querySelector(".pan-retirer").click();');
      await new Promise((r) => setTimeout(r, 5000));
      results.push({
        c, load: loadBefore, toEnd: end.ended - end.clicked, gap: end.gap, keys: figures(typed, KEYS.name),
        core: [peak[0] - idle[0], rss(core) - idle[0], idle[0]], web: [peak[1] - idle[1], rss(web) - idle[1], idle[1]], body,
      });
    }
    return results;
  } finally {
    if (watch) watch.kill();
    await p.kill();
    await removeHome(home);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-panel-src-'));
try {
  const file = path.join(dir, 'ledger-20000.js');
  const all = bigSource(2000).split('\n');
  all[LINE - 1] = '';
  fs.writeFileSync(file, all.join('\n'));
  const mb = (v) => `${(v / MB).toFixed(0)} MB`;
  for (const r of await run(file)) {
    if (!r.c.commande) {
      console.log(`window (WebKitGTK under Xvfb), no command running (load ${r.load}): key to paint in the editor of 20,000 lines, ` +
        `${GROUPS} groups of 20 keys 30 ms apart: median ${f(r.keys.median)} ms, p95 ${f(r.keys.p95)} ms (the yardstick of this machine now)`);
      continue;
    }
    // An order stopped by its own limit ends with it: its figure is the time past the limit.
    const toEnd = r.c.limit < 600
      ? `${f(r.toEnd / 1000)} s, ${f(r.toEnd / 1000 - r.c.limit)} s after its time limit of ${r.c.limit} s`
      : `${f(r.toEnd / 1000)} s (target <= 15 s)`;
    console.log(`window (WebKitGTK under Xvfb), panel order "${r.c.commande.join(' ')}" as texte beside an editor (load ${r.load}; after ${load()}):`);
    console.log(`  click to the card showing its end ${toEnd}; ` +
      `longest frame gap ${f(r.gap)} ms (target <= 1000 ms); the card shows ${r.body.toLocaleString('en')} characters`);
    console.log(`  typing, ${GROUPS} groups of 20 keys 30 ms apart, key to paint in the editor of 20,000 lines: median ${f(r.keys.median)} ms, ` +
      `p95 ${f(r.keys.p95)} ms (target p95 <= 250 ms)`);
    console.log(`  memory against idle (target within 500 MB): core ${mb(r.core[2])} idle, highest +${mb(r.core[0])}, 5 s after the card went ${r.core[1] >= 0 ? '+' : ''}${mb(r.core[1])}; ` +
      `web process ${mb(r.web[2])} idle, highest +${mb(r.web[0])}, after ${r.web[1] >= 0 ? '+' : ''}${mb(r.web[1])}`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
