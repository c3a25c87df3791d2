// The driver of bench/terminal-flood (see there for what it measures): a
// terminal flooded by `yes`, `seq` or a build's long lines beside an editor
// in the other half of the real program's window (its test build, under the
// X server of xvfb-run), locally and over SSH to OpenSSH's sshd on 127.0.0.1.
//
// FLOOD_SECONDS (20) sets how long each flood runs before Ctrl+C,
// TYPING_GROUPS (10) the groups of 20 keys typed meanwhile, FLOOD_CASES the
// cases to run ("local yes,local seq,ssh yes,ssh seq"; also "local build",
// "ssh build").
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Program, freshHome, removeHome, waitFor, webProcesses, xdo } from '../tests/window/harness.mjs';
import { bigSource } from '../tests/page/big-source.mjs';
import { startSshd } from '../tests/page/sshd.mjs';
import { INSTALL_PHASES, TAKE_PHASES, phaseLines } from './editor_phases.mjs';
import { GROUPS, editorProbe, f, figures, pct, pointerOver, typer } from './typing_support.mjs';

const SECONDS = Number(process.env.FLOOD_SECONDS || 20);
const CASES = (process.env.FLOOD_CASES || 'local yes,local seq,ssh yes,ssh seq').split(',');
// `build`: a build's compile lines of some 310 characters, each wrapped
// over several rows, at the pace `yes` writes them.
const COMPILE_LINE =
  'c++ -std=c++20 -O2 -g -Wall -Wextra -Werror -I/work/project/include -I/work/project/src -DNDEBUG -fPIC ' +
  '-MD -MT src/transfer/CMakeFiles/transfer.dir/worker.cpp.o -MF src/transfer/CMakeFiles/transfer.dir/worker.cpp.o.d ' +
  '-o src/transfer/CMakeFiles/transfer.dir/worker.cpp.o -c /work/project/src/transfer/worker.cpp';
const COMMANDS = { yes: process.env.FLOOD_YES || 'yes', seq: 'seq 1 100000000', build: `yes '${COMPILE_LINE}'` };
const LINE = 11;
const KEYS = { name: 'keys 30 ms apart', gap: 30 };
const IDLE = { name: 'idle', gap: 30, groups: 3 };
const FIRST = { name: 'first keys', gap: 30, groups: 1 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

// Notes, in the page, the frames (gaps between animation frames over 20 ms
// while `on`), when output of the flooded terminal last reached the page and
// when the emulator last parsed some. The terminal tab is window.__floodTab.
const WATCH = (event) => `
  const P = window.__tarnelPage;
  const tab = window.__floodTab;
  const clock = () => performance.timeOrigin + performance.now();
  const F = window.__flood = { gaps: [], on: false, lastData: 0, events: 0, lastParsed: 0, parsed: 0 };
  P.core.listen(${JSON.stringify(event)}, ({ payload }) => {
    if (payload?.id !== tab.termId) return;
    F.lastData = clock();
    F.events += 1;
  });
  const handler = tab.term._core._inputHandler;
  const parse = handler.parse.bind(handler);
  handler.parse = (data, promiseResult) => {
    const r = parse(data, promiseResult);
    F.lastParsed = clock();
    F.parsed += data.length;
    return r;
  };
  let last = clock();
  const frame = () => {
    const t = clock();
    if (F.on && t - last > 20) F.gaps.push([Math.round(last), Math.round(t - last)]);
    last = t;
    if (!F.stopped) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  if (${JSON.stringify(!!process.env.FLOOD_PROBE)}) {
    // Spans of the page's own work and of each frame's rendering, to lay
    // beside the main thread's blocks: [start, end, kind].
    const spans = F.spans = [];
    const wrap = (obj, name, kind) => {
      const f = obj[name].bind(obj);
      obj[name] = (...a) => { const t = clock(); try { return f(...a); } finally { spans.push([t, clock(), kind]); } };
    };
    wrap(tab.io, 'data', 'events');
    wrap(tab, 'feedPiece', 'parse');
    wrap(tab, 'flushRenders', 'flush');
    const renderer = tab.term._core._renderService._renderer.value;
    wrap(renderer, 'renderRows', 'rows');
    if (${JSON.stringify(!!process.env.FLOOD_NODRAW)}) renderer.renderRows = () => {};
    // The end of a frame's rendering: the first message the window posts
    // itself from the frame's callback.
    let frameAt = 0;
    addEventListener('message', (e) => {
      if (e.source !== window || e.data !== 'flood-probe-frame') return;
      spans.push([frameAt, clock(), 'frame']);
    });
    const rendering = () => {
      frameAt = clock();
      postMessage('flood-probe-frame', '*');
      if (!F.stopped) requestAnimationFrame(rendering);
    };
    requestAnimationFrame(rendering);
  }`;

// Samples every 200 ms the resident memory (KiB) of the program and of its
// web processes, the processor time (clock ticks) of the web processes'
// main threads and of the program's, the time each waited for a processor
// (ms) and the web processes' page faults; prints "<time> <program> <web>
// <web main thread> <program main thread> <web waited> <program waited>
// <web faults>" lines.
const SAMPLER = `
  const fs = require('node:fs');
  const pid = Number(process.argv[1]);
  const rss = (p) => { try { return Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/' + p + '/status', 'utf8'))[1]); } catch { return 0; } };
  const ticks = (file) => {
    try {
      const stat = fs.readFileSync(file, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return Number(f[11]) + Number(f[12]);
    } catch { return 0; }
  };
  // The time a thread waited for a processor while it could run, in ms.
  const waited = (file) => {
    try { return Number(fs.readFileSync(file, 'utf8').split(' ')[1]) / 1e6; } catch { return 0; }
  };
  let main = 0, mainWaited = 0, faults = 0, webPids = [];
  const web = () => {
    let sum = 0;
    main = 0;
    mainWaited = 0;
    faults = 0;
    webPids = [];
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\\d+$/.test(d)) continue;
      let stat;
      try { stat = fs.readFileSync('/proc/' + d + '/stat', 'utf8'); } catch { continue; }
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) {
        webPids.push(d);
        sum += rss(d);
        faults += Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
        main += ticks('/proc/' + d + '/task/' + d + '/stat');
        mainWaited += waited('/proc/' + d + '/task/' + d + '/schedstat');
      }
    }
    return sum;
  };
  setInterval(() => process.stdout.write(Date.now() + ' ' + rss(pid) + ' ' + web() + ' ' + main + ' ' + ticks('/proc/' + pid + '/task/' + pid + '/stat') + ' ' + mainWaited + ' ' + waited('/proc/' + pid + '/task/' + pid + '/schedstat') + ' ' + faults + '\\n'), 200);
  // With a second argument, also every 5 ms: "S <time> <ms on a processor>
  // <ms waited for one>" of the web processes' main threads.
  if (process.argv[2]) {
    setInterval(() => {
      let run = 0, wait = 0;
      for (const d of webPids) {
        try {
          const f = fs.readFileSync('/proc/' + d + '/task/' + d + '/schedstat', 'utf8').split(' ');
          run += Number(f[0]) / 1e6;
          wait += Number(f[1]) / 1e6;
        } catch {}
      }
      process.stdout.write('S ' + Date.now() + ' ' + run + ' ' + wait + '\\n');
    }, 5);
  }`;

// Each block of the main thread, with the time the page's own work and the
// frames' rendering took within it, by kind, and from the fine samples of
// the thread ([time, ms on a processor, ms waited]) what it did around it.
function probeBlocks(blocks, spans, fine = []) {
  return blocks.map(([s, e]) => {
    const by = {};
    for (const [a, b, kind] of spans) {
      const o = Math.min(b, e) - Math.max(a, s);
      if (o > 0) by[kind] = (by[kind] || 0) + o;
    }
    const a = fine.findLast(([t]) => t <= s);
    const b = fine.find(([t]) => t >= e);
    const thread = a && b ? `; over ${b[0] - a[0]} ms around it the thread ran ${(b[1] - a[1]).toFixed(0)} ms and waited for a processor ${(b[2] - a[2]).toFixed(0)} ms` : '';
    return `${(e - s).toFixed(0)} ms: ` + Object.entries(by).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ') + thread;
  });
}

// The time the page's own work and the frames' rendering took, by kind,
// within the groups of keys typed (from each group's first key to its
// last), in ms per second of typing, with how many spans of each kind.
function probeGroups(kd, spans) {
  const by = {};
  let within = 0;
  for (let g = 0; g + 19 < kd.length; g += 20) {
    const [s, e] = [kd[g], kd[g + 19]];
    within += e - s;
    for (const [a, b, kind] of spans) {
      const o = Math.min(b, e) - Math.max(a, s);
      if (o <= 0) continue;
      by[kind] ??= [0, 0];
      by[kind][0] += o;
      by[kind][1] += 1;
    }
  }
  return Object.entries(by).map(([k, [ms, n]]) => `${k} ${((ms * 1000) / within).toFixed(0)} ms/s (${n})`).join(', ');
}

async function run(kind, what, file, sshd) {
  const home = freshHome();
  const h = path.join(home, 'home');
  if (sshd) {
    const clients = path.join(h, '.config', 'ch.vorkant.tarnel', 'clients.json');
    fs.mkdirSync(path.dirname(clients), { recursive: true });
    fs.writeFileSync(clients, JSON.stringify([{
      id: 'bench', name: 'Bench', group: '', protocol: 'sftp', host: '127.0.0.1', port: sshd.port,
      user: os.userInfo().username, path: '', key_file: sshd.clientKey, local_path: '', source: '', ftp_tls: '',
    }]));
  }
  const p = new Program({ home });
  let sampler = null;
  const samples = [];
  const fine = [];
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    sampler = spawn(process.execPath, ['-e', SAMPLER, String(p.proc.pid), ...(process.env.FLOOD_PROBE ? ['fine'] : [])], { stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: sampler.stdout }).on('line', (l) => {
      if (l.startsWith('S ')) fine.push(l.slice(2).split(' ').map(Number));
      else samples.push(l.split(' ').map(Number));
    });
    // The editor in the left half, the terminal in the right one.
    await p.eval(`
      const P = window.__tarnelPage;
      await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});`);
    await p.eval(`
      const P = window.__tarnelPage;
      const layout = P.workspaces.state.current.layout;
      layout.split(layout.active, 'row');
      let tab;
      if (${kind === 'ssh'}) {
        const info = await window.__TARNEL__.invoke('sftp_connect', { clientId: 'bench', password: null });
        tab = P.terminal.sshTerminal({ name: 'Bench' }, info.conn, '');
      } else {
        tab = P.terminal.localTerminal(null);
      }
      window.__floodTab = tab;
      layout.add(tab);`);
    await waitFor(() => p.eval('return window.__floodTab.termId !== null'), 30000);
    await p.eval(WATCH(kind === 'ssh' ? 'ssh-data' : 'pty-data'));
    if (process.env.FLOOD_NOPARSE) await p.eval('window.__floodTab.emulate = (d) => { window.__flood.parsed += d.length; window.__flood.lastParsed = performance.timeOrigin + performance.now(); };');
    const where = await p.eval(editorProbe(file, LINE, { modified: !process.env.FLOOD_SAVED }));
    pointerOver('^Tarnel$');
    const offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    const type = typer({ ...where, x: where.x + offset[0], top: where.top + offset[1] });
    type([FIRST]);
    await sleep(1000);
    const phases = process.env.FLOOD_PHASES ? {} : null;
    if (phases) await p.eval(INSTALL_PHASES);
    const idleFrom = Date.now();
    const idle = { typed: type([IDLE]) };
    const idleTo = Date.now();
    if (phases) phases.idle = await p.eval(TAKE_PHASES);

    // The flood, typed into the terminal by the page as its keys would be.
    const write = kind === 'ssh' ? 'ssh_term_write' : 'pty_write';
    await p.eval(`await window.__TARNEL__.invoke(${JSON.stringify(write)}, { id: window.__floodTab.termId, data: ${JSON.stringify(`${COMMANDS[what]}\r`)} });`);
    const start = Date.now();
    await waitFor(() => p.eval('return window.__flood.parsed > 1 << 20'), 30000);
    await p.eval('window.__flood.on = true;');
    const floodFrom = Date.now();
    const during = { typed: type([KEYS]) };
    const typedFor = Date.now() - floodFrom;
    if (phases) phases.flood = await p.eval(TAKE_PHASES);
    const left = start + SECONDS * 1000 - Date.now();
    if (left > 0) await sleep(left);
    during.page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');
    idle.page = during.page;
    if (process.env.FLOOD_PROBE) during.spans = await p.eval('return window.__flood.spans.filter(([s]) => s >= ' + (floodFrom - 1000) + ')');

    // Ctrl+C as a key of the terminal.
    await p.eval('window.__floodTab.takeFocus(); window.__flood.on = false;');
    await sleep(200);
    const before = await p.eval('return { gaps: window.__flood.gaps, parsed: window.__flood.parsed, events: window.__flood.events }');
    const floodTo = Date.now();
    xdo('key', 'ctrl+c');
    const ctrlC = Date.now();
    // Until no output has reached the page for 3 s.
    await waitFor(async () => {
      const last = await p.eval('return window.__flood.lastData');
      return Date.now() - Math.max(last, ctrlC) > 3000;
    }, 300000);
    const after = await p.eval('window.__flood.stopped = true; return window.__flood;');
    sampler.kill();
    sampler = null;
    const rss = (from, to) => samples.filter(([t]) => t >= from && t <= to);
    if (process.env.FLOOD_TIMELINE) console.log('timeline (s from flood start: web MB): ' + samples.filter((s, i) => i % 5 === 0).map(([t, , w]) => `${((t - start) / 1000).toFixed(0)}:${(w / 1024).toFixed(0)}`).join(' ') + ` | typing ${((floodFrom - start) / 1000).toFixed(1)}-${((floodFrom + typedFor - start) / 1000).toFixed(1)} ctrlC ${((ctrlC - start) / 1000).toFixed(1)}`);
    const idleRss = rss(idleFrom - 2000, idleTo);
    const floodRss = rss(floodFrom, after.lastData + 100);
    const peak = (list, i) => Math.max(0, ...list.map((s) => s[i]));
    const base = (list, i) => (list.length ? Math.min(...list.map((s) => s[i])) : 0);
    // The share of the time the main threads of the web process (sample
    // column 3) and of the program (column 4) ran, while keys were typed
    // idle and during the flood.
    const busy = (from, to, i, unit = 10) => {
      const list = rss(from, to);
      if (list.length < 2) return NaN;
      const [a, b] = [list[0], list[list.length - 1]];
      return ((b[i] - a[i]) * unit) / (b[0] - a[0]);
    };
    return {
      busy: [3, 4].map((i) => [busy(idleFrom, idleTo, i), busy(floodFrom, floodFrom + typedFor, i)]),
      waited: [5, 6].map((i) => [busy(idleFrom, idleTo, i, 1), busy(floodFrom, floodFrom + typedFor, i, 1)]),
      faults: [busy(idleFrom, idleTo, 7, 1000), busy(floodFrom, floodFrom + typedFor, 7, 1000)],
      idle: figures(idle, IDLE.name),
      flood: figures(during, KEYS.name),
      typedFor,
      phases,
      groups: during.spans ? probeGroups(during.page.kd.filter((t) => t >= floodFrom), during.spans) : null,
      probe: during.spans ? probeBlocks(during.page.blocks.filter(([b]) => b >= floodFrom && b <= floodFrom + typedFor), during.spans, fine) : null,
      gaps: before.gaps.filter(([t]) => t >= floodFrom),
      parsed: before.parsed,
      seconds: (floodTo - start) / 1000,
      dataAfter: after.lastData - ctrlC,
      bytesAfter: after.parsed - before.parsed,
      parsedAfter: after.lastParsed - ctrlC,
      memory: {
        program: [base(idleRss, 1), peak(floodRss, 1)],
        web: [base(idleRss, 2), peak(floodRss, 2)],
      },
    };
  } finally {
    if (sampler) sampler.kill();
    await p.kill();
    await removeHome(home);
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-flood-'));
let sshd = null;
try {
  const file = path.join(dir, 'ledger-1000.js');
  const all = bigSource(100).split('\n');
  all[LINE - 1] = '';
  fs.writeFileSync(file, all.join('\n'));
  if (CASES.some((c) => c.startsWith('ssh'))) sshd = await startSshd();
  for (const c of CASES) {
    const [kind, what] = c.split(' ');
    const loadBefore = load();
    const r = await run(kind, what, file, kind === 'ssh' ? sshd : null);
    const ms = (v) => `${f(v)} ms`;
    const mb = (kib) => (kib / 1024).toFixed(0);
    const longest = r.gaps.length ? Math.max(...r.gaps.map(([, g]) => g)) : 0;
    console.log(`${kind === 'ssh' ? 'remote terminal (sshd on 127.0.0.1)' : 'local terminal'}, \`${what === 'build' ? "yes '<a compile line of " + COMPILE_LINE.length + " characters>'" : COMMANDS[what]}\` for ${r.seconds.toFixed(1)} s beside an editor (load before ${loadBefore}, after ${load()}; ${os.cpus().length} processors):`);
    console.log(`  editor key to paint, ${GROUPS} groups of 20 keys 30 ms apart during the flood (${(r.typedFor / 1000).toFixed(1)} s): ` +
      `median ${ms(r.flood.median)}, p95 ${ms(r.flood.p95)}, max ${ms(r.flood.max)} (target p95 <= 100 ms); ` +
      `before it, idle: median ${ms(r.idle.median)}, p95 ${ms(r.idle.p95)}`);
    console.log(`    in the page (medians from the key sent, during the flood): keydown ${ms(r.flood.kd)}, DOM ${ms(r.flood.dom)}, frame done ${ms(r.flood.after)}`);
    console.log(`    the slowest tenth (#place in its group, then keydown/DOM/frame done/painted, ms from the key sent): ${r.flood.slowest.join(' ')}`);
    console.log(`    the same before the flood, idle: ${r.idle.slowest.join(" ")}`);
    console.log(`  frames during the flood: longest gap ${ms(longest)} (target <= 500 ms), gaps over 100 ms: ${r.gaps.filter(([, g]) => g > 100).length}, ` +
      `over 50 ms: ${r.gaps.filter(([, g]) => g > 50).length}; p95 of gaps over 20 ms ${r.gaps.length ? ms(pct(r.gaps.map(([, g]) => g), 0.95)) : '-'}; ` +
      `longest main-thread block while typing ${r.flood.block ? ms(r.flood.block) : 'none over 50 ms'} ` +
      `(before the flood, idle: ${r.idle.block ? ms(r.idle.block) : 'none over 50 ms'}); ` +
      `${(r.parsed / 1048576).toFixed(0)} MiB shown`);
    const share = ([idle, flood]) => `${(flood * 100).toFixed(0)}% (idle ${(idle * 100).toFixed(0)}%)`;
    console.log(`  main threads' share of the time while keys were typed during the flood: web process ${share(r.busy[0])}, program ${share(r.busy[1])}; ` +
      `waiting for a processor while they could run: web process ${share(r.waited[0])}, program ${share(r.waited[1])}; ` +
      `the web process's page faults ${r.faults[1].toFixed(0)}/s (idle ${r.faults[0].toFixed(0)}/s)`);
    if (r.probe) console.log(`  blocks while typing (own work and frames within each, ms): ${r.probe.join('; ')}`);
    if (r.phases) {
      for (const [when, keys] of [['idle', r.idle.n], ['flood', r.flood.n]])
        console.log(`  the editor's script while keys were typed (${when === 'idle' ? 'before the flood' : 'during it'}), ms a key: ` + phaseLines(r.phases[when], keys).join('; '));
    }
    if (r.groups) console.log(`  within the groups of keys (own work and frames, per second of typing): ${r.groups}`);
    console.log(`  memory, resident: program ${mb(r.memory.program[0])} MB idle, ${mb(r.memory.program[1])} MB at most during the flood; ` +
      `web process ${mb(r.memory.web[0])} MB idle, ${mb(r.memory.web[1])} MB at most ` +
      `(growth ${mb(r.memory.program[1] - r.memory.program[0])} and ${mb(r.memory.web[1] - r.memory.web[0])} MB, target <= 300 MB)`);
    console.log(`  after Ctrl+C: output reached the page for ${ms(Math.max(0, r.dataAfter))}, the emulator parsed it for ${ms(Math.max(0, r.parsedAfter))} (target <= 2000 ms); ` +
      `${(r.bytesAfter / 1024).toFixed(0)} KiB shown from 200 ms before it on`);
  }
} finally {
  if (sshd) await sshd.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
