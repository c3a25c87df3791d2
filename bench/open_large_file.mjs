// The file of bench/open-large's page and window parts: a 302,000-line
// JavaScript file of 19.8 MiB in a temporary folder, and the time of
// read_file alone on it in the core (bench_open_large, built in `buildDir`).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bigSource } from '../tests/page/big-source.mjs';

export const RUNS = Number(process.env.RUNS || 7);
export const LINES = 302000;
export const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// { dir, file, size, core: the core's report, readMs }; remove `dir` after.
export function largeFile(buildDir) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-'));
  const file = path.join(dir, 'ledger.js');
  fs.writeFileSync(file, bigSource(LINES / 10));
  const size = fs.statSync(file).size;
  const core = execFileSync(path.join(buildDir, 'bench/bench_open_large'), [file], { encoding: 'utf8' });
  const readMs = Number(/^read_file [^:]*: ([0-9.]+) ms/m.exec(core)[1]);
  return { dir, file, size, core, readMs };
}

// The page's open of `file` in the editor, timed (source of an async
// function of the page object and the path): resolves once all of the text
// is in the editor and its outline made, with the tab, the open's start
// (performance.now()) and the time from there to the first frame that
// shows its first lines.
export const OPEN_TIMED = `async (P, file) => {
  const t0 = performance.now();
  const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
  // A page without the tab's first-frame promise made everything before
  // answering: the next frame shows it.
  await (tab.painted ?? new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const shown = performance.now() - t0;
  if (!tab.content.querySelector('.cm-line')) throw new Error('no line shown');
  await tab.filled;
  // The outline found in its own time (whenFound would search a short
  // document's symbols at once).
  while (tab.outline?.stale) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 100));
  return { tab, t0, shown };
}`;
