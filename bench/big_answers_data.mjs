// The data of bench/big-answers (the client lists are the window test's,
// tests/window/client-records.mjs): a zip of many members, a folder of many
// files, a folder of many search hits, and the timed run of answers in the
// page.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

/** A zip of `n` small members in `dir` ("m/000000.txt", ...); its path. */
export function manyMemberZip(dir, n) {
  const src = path.join(dir, 'zip-src');
  fs.mkdirSync(path.join(src, 'm'), { recursive: true });
  for (let i = 0; i < n; i++) fs.writeFileSync(path.join(src, 'm', `${String(i).padStart(6, '0')}.txt`), `${i}\n`);
  const zip = path.join(dir, 'many.zip');
  execFileSync('zip', ['-q', '-r', '-0', zip, 'm'], { cwd: src });
  fs.rmSync(src, { recursive: true, force: true });
  return zip;
}

/** A folder of `n` empty files in `dir`; its path. */
export function manyFileFolder(dir, n) {
  const big = path.join(dir, 'big');
  fs.mkdirSync(big, { recursive: true });
  for (let i = 0; i < n; i++) fs.closeSync(fs.openSync(path.join(big, `f${String(i).padStart(6, '0')}.txt`), 'w'));
  return big;
}

/** A folder of `files` files of `lines` lines, each holding "needle". */
export function searchFolder(dir, files, lines) {
  const root = path.join(dir, 'search');
  fs.mkdirSync(root, { recursive: true });
  const text = Array.from({ length: lines }, (_, i) => `ligne ${i} needle ${'x'.repeat(40)}`).join('\n');
  for (let i = 0; i < files; i++) fs.writeFileSync(path.join(root, `s${i}.txt`), text);
  return root;
}

// Source of an async function of the page object and a {label, run} list
// where `run` is the source of an async function of the page object: each
// run timed from its start to the frame after it ended ("ms"), with the
// longest block of the main thread meanwhile (the longest gap between turns
// of a 5 ms timer, "block") and the longest gap between two frames ("frame"),
// and what the run answered ("got").
export const TIMED = `async (P, runs) => {
  const out = [];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  for (const { label, run } of runs) {
    const fn = (0, eval)('(' + run + ')');
    await new Promise((r) => setTimeout(r, 200));
    await frame();
    let last = performance.now(), block = 0;
    const beat = setInterval(() => {
      const now = performance.now();
      block = Math.max(block, now - last);
      last = now;
    }, 5);
    let lastFrame = performance.now(), gap = 0, counting = true;
    const frames = () => {
      const now = performance.now();
      gap = Math.max(gap, now - lastFrame);
      lastFrame = now;
      if (counting) requestAnimationFrame(frames);
    };
    requestAnimationFrame(frames);
    const t0 = performance.now();
    let got;
    try {
      got = await fn(P);
      await frame();
    } finally {
      counting = false;
      clearInterval(beat);
    }
    out.push({ label, ms: performance.now() - t0, block, frame: gap, got });
  }
  return out;
}`;
