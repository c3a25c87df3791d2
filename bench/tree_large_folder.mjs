// The folders of bench/tree-large's page and window parts: a temporary
// folder holding one folder "big" of N empty files, and the timed expansion
// of that folder in the local tree of the page, followed by one file added
// to it by the core.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const RUNS = Number(process.env.RUNS || 5);
export const SIZES = (process.env.SIZES || '10000,100000').split(',').map(Number);
export const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
export const ms = (v) => (v === null || Number.isNaN(v) ? '-' : `${v.toFixed(0)} ms`);
export const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

/** {parent, big, first}: `parent`/big holding `n` empty files, `first`
 *  the path of the first in the listing; remove `parent` after. */
export function bigFolder(n) {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-tree-'));
  const big = path.join(parent, 'big');
  fs.mkdirSync(big);
  const name = (i) => `f${String(i).padStart(6, '0')}.txt`;
  for (let i = 0; i < n; i++) fs.closeSync(fs.openSync(path.join(big, name(i)), 'w'));
  return { parent, big, first: path.join(big, name(0)) };
}

// Source of an async function of the page object and ({parent, big, n,
// first, added}): the local tree rooted at `parent`, then `big` expanded
// with a click on its row; times in ms from the click to the first frame
// showing the folder's first row ("first") and to the frame where every
// entry has its row in the scrollable list ("all"). Then, once the folder is
// watched, the file `added` made by the core, timed to the frame where the
// tree lists it ("change", through the folder watch: its 200 ms wait
// included), and a refresh of the folder alone ("refresh": listed again and
// drawn). The main thread's longest block is the longest gap between turns
// of a 5 ms timer ("block" while expanding, "changeBlock" from the change on).
export const EXPAND_TIMED = `async (P, { parent, big, n, first, added }) => {
  const tree = P.workspaces.state.current.localTree;
  await tree.setRoot(parent);
  await new Promise((r) => setTimeout(r, 300));
  let last = performance.now();
  let block = 0;
  const beat = setInterval(() => {
    const now = performance.now();
    block = Math.max(block, now - last);
    last = now;
  }, 5);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (t0, ok) => {
    for (;;) {
      await frame();
      if (ok()) return performance.now() - t0;
      if (performance.now() - t0 > 180000) throw new Error('too long');
    }
  };
  try {
    await frame();
    block = 0;
    const t0 = performance.now();
    tree.rowOf(big).click();
    let firstAt = null;
    const all = await until(t0, () => {
      if (firstAt === null && tree.rowOf(first)) firstAt = performance.now() - t0;
      return tree.children.get(big)?.length === n && tree.visible.length === n + 1
        && tree.el.scrollHeight >= (n + 1) * 24;
    });
    const expandBlock = block;
    // The folder watch takes the folder at its next turn (every second).
    await new Promise((r) => setTimeout(r, 1500));
    block = 0;
    const t1 = performance.now();
    await window.__TARNEL__.invoke('create_file', { path: added });
    const change = await until(t1, () => tree.visible.some((e) => e.path === added));
    const changeBlock = block;
    await new Promise((r) => setTimeout(r, 300));
    const t2 = performance.now();
    await tree.refresh(big);
    const refresh = performance.now() - t2;
    return { first: firstAt, all, block: expandBlock, change, changeBlock, refresh, rows: tree.el.querySelectorAll('.row').length };
  } finally {
    clearInterval(beat);
  }
}`;

/** Prints the medians of `runs` for `n` entries under `title`. */
export function report(title, n, runs) {
  const m = (k) => median(runs.map((x) => x[k]));
  const each = (k) => runs.map((x) => x[k].toFixed(0)).join(' ');
  console.log(`${title}, ${n.toLocaleString('en')} entries (medians of ${runs.length}; load ${load()}):`);
  console.log(`  first rows shown ${ms(m('first'))}, all rows scrollable ${ms(m('all'))}; longest main-thread block ${ms(m('block'))} (each run: ${each('block')} ms)`);
  console.log(`  one file added, shown after ${ms(m('change'))} (through the folder watch, its 200 ms wait included), longest block meanwhile ${ms(m('changeBlock'))}; a refresh of the folder alone ${ms(m('refresh'))}`);
  console.log(`  rows in the document: ${m('rows')}; first rows shown, each run: ${each('first')} ms`);
}
