// bench/tree-large's changing folder, in the real program (its test build,
// under the X server of xvfb-run): the local tree shows a folder of N files
// (1,000 then 100,000 by default, CHANGING_SIZES) into which this script
// makes a file and removes the one made 2 s before every 100 ms, before the rows in
// view. Meanwhile keys are typed, with the key program of bench/typing
// (XTest to the painted character), into an editor of a 20,000-line file
// and then into the tree's rename field; the page notes its main thread's
// longest block (gaps between turns of a 5 ms timer) and, for each file
// made, when the folder watch's report of it reached the page and when the
// tree first listed it at a frame.
//
// The bench keeps its own work out of what it measures: the longest block
// leaves out the script that readies the rename field (it widens the
// sidebar, which lays the whole page out again, editor included, and
// starts the rename), and the check for new files at each frame costs a
// search where their names sort, not a pass over the folder's rows. A
// block can also be the machine's: another process's timer that stalls at
// the same time shows the part of each block where nothing here ran (a
// virtual machine whose processors are taken away, or all of them busy),
// printed beside the longest block.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Program, freshHome, removeHome, waitFor, xdo } from '../tests/window/harness.mjs';
import { bigSource } from '../tests/page/big-source.mjs';
import { load, median } from './tree_large_folder.mjs';
import { GROUPS, MEASURE, PROBE, editorProbe, f, figures, pct, pointerOver, typeCases } from './typing_support.mjs';

const SIZES = (process.env.CHANGING_SIZES || '1000,100000').split(',').map(Number);
const LINE = 11;
const KEYS = { name: 'keys 30 ms apart', gap: 30 };
const FIRST = { name: 'first keys', gap: 30, groups: 1 };
const name = (i) => `f${String(i).padStart(6, '0')}.txt`;

// Notes, in the page, the longest block and when each file made was
// reported and listed: window.__changing. While \`paused\` is set (the
// bench's own changes to the page), blocks are not counted.
const WATCH = (big) => `
  const tree = window.__tarnelPage.workspaces.state.current.localTree;
  const C = window.__changing = { reported: {}, listed: {}, block: 0, blocks: [], paused: false };
  const clock = () => performance.timeOrigin + performance.now();
  let beat = clock();
  C.beat = setInterval(() => {
    const now = clock();
    if (!C.paused) {
      C.block = Math.max(C.block, now - beat);
      if (now - beat > 20) C.blocks.push([Math.round(beat), Math.round(now - beat)]);
    }
    beat = now;
  }, 5);
  window.__tarnelPage.core.listen('fs-changed', ({ payload }) => {
    const t = clock();
    for (const p of payload || []) if (p.startsWith(${JSON.stringify(big + '/c-')}) && !C.reported[p]) C.reported[p] = t;
  });
  // Whether the tree's rows list the file \`p\` of the folder: the folder's
  // rows (all files, plain ASCII names) follow it in \`visible\` in name
  // order, so a search where the name sorts finds it.
  const folder = tree.indexOf(${JSON.stringify(big)});
  const lists = (p) => {
    const v = tree.visible;
    const name = p.slice(p.lastIndexOf('/') + 1);
    let lo = folder + 1;
    let hi = v.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (v[mid].name.toLowerCase() < name) lo = mid + 1;
      else hi = mid;
    }
    return lo < v.length && v[lo].path === p;
  };
  const look = () => {
    if (C.stopped) return;
    const t = clock();
    for (const p of Object.keys(C.reported)) {
      if (C.listed[p] === undefined && lists(p)) C.listed[p] = t;
    }
    requestAnimationFrame(look);
  };
  look();`;

// Makes c-K.txt in the folder every 100 ms and removes the one made 2 s
// before, printing "<time> <path>" for each file made.
const WRITER = `
  const fs = require('node:fs');
  const path = require('node:path');
  const big = process.argv[1];
  let k = 0;
  setInterval(() => {
    const c = path.join(big, 'c-' + k + '.txt');
    fs.writeFileSync(c, '');
    process.stdout.write(Date.now() + ' ' + c + '\\n');
    if (k >= 20) fs.rmSync(path.join(big, 'c-' + (k - 20) + '.txt'), { force: true });
    k += 1;
  }, 100);`;

// Notes, every 2 ms, how late its own timer is: prints "<start> <length>"
// (ms since the epoch, as the page's clock) for each stall over 10 ms.
const STALLS = `
  const clock = () => performance.timeOrigin + performance.now();
  let beat = clock();
  setInterval(() => {
    const now = clock();
    if (now - beat > 10) process.stdout.write(Math.round(beat) + ' ' + Math.round(now - beat) + '\\n');
    beat = now;
  }, 2);`;

async function run(n, file) {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-changing-'));
  const big = path.join(parent, 'big');
  fs.mkdirSync(big);
  for (let i = 0; i < n; i++) fs.closeSync(fs.openSync(path.join(big, name(i)), 'w'));
  const home = freshHome();
  const p = new Program({ home });
  let writer = null;
  let stalls = null;
  const stalled = [];
  const made = {};
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    await p.eval(`
      const tree = window.__tarnelPage.workspaces.state.current.localTree;
      await tree.setRoot(${JSON.stringify(parent)});
      await tree.activate(tree.visible[0]);
      document.getElementById('tree-host').scrollTop = 300 * 24;`);
    // The folder watch takes the folder at its next turn (every second).
    await new Promise((r) => setTimeout(r, 1500));
    // Another process writes: this one waits on the key program.
    writer = spawn(process.execPath, ['-e', WRITER, big], { stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: writer.stdout }).on('line', (line) => {
      const [t, c] = line.split(' ');
      made[c] = Number(t);
    });
    stalls = spawn(process.execPath, ['-e', STALLS], { stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: stalls.stdout }).on('line', (line) => stalled.push(line.split(' ').map(Number)));
    await p.eval(WATCH(big));
    await new Promise((r) => setTimeout(r, 1000));

    // The editor.
    const where = await p.eval(editorProbe(file, LINE));
    pointerOver('^Tarnel$');
    let offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    // The first keys after the open run the page's typing code for the
    // first time (a one-off cost, as bench/typing shows): typed first, out
    // of the figures.
    typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] }, [FIRST]);
    await p.eval('window.__changing.block = 0; window.__changing.blocks = [];');
    const editor = { typed: typeCases({ ...where, x: where.x + offset[0], top: where.top + offset[1] }, [KEYS]) };
    editor.page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');

    // The rename field of a row in view, emptied; the sidebar at its widest,
    // so that the field holds a group's 20 keys without scrolling them.
    const field = await p.eval(`
      window.__changing.paused = true;
      document.documentElement.style.setProperty('--side-width', '600px');
      const tree = window.__tarnelPage.workspaces.state.current.localTree;
      tree.select(${JSON.stringify(path.join(big, name(Math.min(n - 1, 305))))});
      tree.el.focus();
      tree.startRename();
      const input = () => tree.el.querySelector('input.edit');
      input().value = '';
      input().focus();
      const count = () => ((input() && input().value.match(/m/g)) || []).length;
      const where = () => {
        const i = input();
        const r = i.getBoundingClientRect();
        const cs = getComputedStyle(i);
        const top = r.top + parseFloat(cs.borderTopWidth) + parseFloat(cs.paddingTop);
        const height = r.height - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth) - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
        return { x: r.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft), top, height, advance: (${MEASURE})(i) };
      };
      ${PROBE}
      document.addEventListener('input', () => S.check(), true);
      await new Promise((r) => setTimeout(r, 1000));
      if (document.activeElement !== input()) throw new Error('the rename field has no focus');
      return where();`);
    // Counted again once the page has drawn the field.
    await p.eval('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); window.__changing.paused = false;');
    xdo('mousemove', 5, 5);
    pointerOver('^Tarnel$');
    offset = await waitFor(() => p.eval('return window.__typing.offset'), 10000);
    const rename = { typed: typeCases({ ...field, x: field.x + offset[0], top: field.top + offset[1] }, [KEYS]) };
    rename.page = await p.eval('return { kd: window.__typing.kd, shown: window.__typing.shown, blocks: window.__typing.blocks }');

    writer.kill();
    writer = null;
    await new Promise((r) => setTimeout(r, 1500));
    const c = await p.eval('const C = window.__changing; C.stopped = true; clearInterval(C.beat); return C;');
    stalls.kill();
    stalls = null;
    // Each block less the stalls of the other process within it.
    const own = ([b, g]) => g - stalled.reduce((sum, [s, l]) => sum + Math.max(0, Math.min(b + g, s + l) - Math.max(b, s)), 0);
    const ownBlock = c.blocks.length ? Math.max(...c.blocks.map(own)) : c.block;
    const fromReport = [];
    const fromMade = [];
    for (const [q, t] of Object.entries(c.listed)) {
      fromReport.push(t - c.reported[q]);
      if (made[q]) fromMade.push(t - made[q]);
    }
    return {
      editor: figures(editor, KEYS.name), rename: figures(rename, KEYS.name), block: c.block, ownBlock,
      fromReport, fromMade, made: Object.keys(made).length,
    };
  } finally {
    if (writer) writer.kill();
    if (stalls) stalls.kill();
    await p.kill();
    await removeHome(home);
    fs.rmSync(parent, { recursive: true, force: true });
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-changing-src-'));
try {
  const file = path.join(dir, 'ledger-20000.js');
  const all = bigSource(2000).split('\n');
  all[LINE - 1] = '';
  fs.writeFileSync(file, all.join('\n'));
  for (const n of SIZES) {
    const r = await run(n, file);
    const ms = (v) => `${f(v)} ms`;
    console.log(`window (WebKitGTK under Xvfb), ${n.toLocaleString('en')}-entry folder changing every 100 ms (load ${load()}):`);
    console.log(`  typing, ${GROUPS} groups of 20 keys 30 ms apart, key to paint: editor of 20,000 lines median ${ms(r.editor.median)}, p95 ${ms(r.editor.p95)}; ` +
      `rename field median ${ms(r.rename.median)}, p95 ${ms(r.rename.p95)} (targets p95 <= 50 ms)`);
    console.log(`  longest main-thread block ${ms(r.block)} (target <= 50 ms), ${ms(r.ownBlock)} less the machine's stalls at the same time; ` +
      `of those over 50 ms, while typing in the editor: ` +
      `${r.editor.block ? ms(r.editor.block) : 'none'}, in the rename field: ${r.rename.block ? ms(r.rename.block) : 'none'}`);
    console.log(`  a new file listed after the watch's report of it: median ${ms(median(r.fromReport))}, p95 ${ms(pct(r.fromReport, 0.95))}, ` +
      `max ${ms(Math.max(...r.fromReport))} (target <= 500 ms); after it was made: median ${ms(median(r.fromMade))}, ` +
      `p95 ${ms(pct(r.fromMade, 0.95))} (${r.fromReport.length} of ${r.made} files made)`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
