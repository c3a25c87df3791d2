// What bench/typing and bench/tree-large's changing folder share: the page
// probe that marks each typed key, the measure of a line's character cells,
// the key program run over a line of the screen (bench/typing_keys.cpp, see
// bench/typing for the method) and the figures of its keys.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { buildDir, xdo } from '../tests/window/harness.mjs';

export const GROUPS = Number(process.env.TYPING_GROUPS || 10);
const keysProgram = path.join(buildDir, 'bench/bench_typing_keys');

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
export const PROBE = `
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
export const MEASURE = `(target) => {
  const s = document.createElement('span');
  s.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
  s.style.font = getComputedStyle(target).font;
  s.textContent = 'm'.repeat(100);
  document.body.appendChild(s);
  const advance = s.getBoundingClientRect().width / 100;
  s.remove();
  return advance;
}`;

// Moves the pointer over the window named `name`, below the typed line:
// the page learns its place on the screen, and keys go to that window.
export function pointerOver(name) {
  const geo = xdo('search', '--onlyvisible', '--name', name, 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + 1000, wy + 700);
}

// Runs the key program for each case on the line at `where` (screen
// coordinates); answers { [case]: [{ k, sent, painted }] }.
export function typeCases(where, cases) {
  const out = {};
  let k0 = 0;
  for (const c of cases) {
    const groups = c.groups ?? GROUPS;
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

// typeCases for calls one after the other: typeCases numbers the keys of
// each call from 0, the page's probe numbers them from its start, so later
// calls are moved along.
export function typer(at) {
  let done = 0;
  return (cases) => {
    const typed = typeCases(at, cases);
    for (const c of cases) {
      for (const k of typed[c.name]) k.k += done;
    }
    done += cases.reduce((n, c) => n + (c.groups ?? GROUPS) * 20, 0);
    return typed;
  };
}

export const pct = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
export const med = (v) => pct(v, 0.5);
export const f = (v) => (v === undefined || Number.isNaN(v) ? '-' : v.toFixed(1));

// { median, p95 } of key-to-pixels, and the page's own marks.
export function figures(run, caseName) {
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
  // The slowest tenth of the keys, each as keydown/DOM/frame done/painted
  // from the key sent: where the tail waits.
  const slowest = [...keys].sort((a, b) => (b.painted - b.sent) - (a.painted - a.sent))
    .slice(0, Math.ceil(keys.length / 10)).map((x) => {
      const s = run.page.shown[x.k];
      const at = (v) => (v === undefined ? '-' : (v - x.sent).toFixed(0));
      return `#${x.k % 20} ${at(run.page.kd[x.k])}/${at(s?.dom)}/${at(s?.after)}/${at(x.painted)}`;
    });
  return { median: med(lat), p95: pct(lat, 0.95), max: Math.max(...lat), n: lat.length, dom: med(dom), after: med(after), kd: med(kd), early: early.length, marks: dom.length, block, slowest };
}


// The body of a page function that opens `file` in an editor tab of the
// program's page, puts the caret at the start of line `line`, installs the
// probe over that line and answers the line's place (see PROBE). With
// `modified`, a line feed is added at the end of the file first, out of
// view: each group's BackSpaces then no longer bring the text back to what
// was read, and its first key no longer marks the document modified again
// (the mark's tab, status bar and window title, a frame of the whole
// window).
export const editorProbe = (file, line, { modified = false } = {}) => `
      const P = window.__tarnelPage;
      await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
      const tab = P.workspaces.activeTab();
      const view = tab.view;
      const line = view.state.doc.line(${line});
      view.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
      view.focus();
      if (${modified}) view.dispatch({ changes: { from: view.state.doc.length, insert: '\\n' } });
      const count = () => {
        const at = view.domAtPos(view.state.doc.line(${line}).from).node;
        const el = (at.nodeType === 1 ? at : at.parentNode).closest('.cm-line');
        return el ? (el.textContent.match(/m/g) || []).length : 0;
      };
      const where = () => {
        const c = view.coordsAtPos(view.state.doc.line(${line}).from);
        const b = view.lineBlockAt(view.state.doc.line(${line}).from);
        return { x: c.left, top: b.top + view.documentTop, height: b.height, advance: (${MEASURE})(view.contentDOM) };
      };
      ${PROBE}
      new MutationObserver(() => S.check()).observe(view.contentDOM, { subtree: true, childList: true, characterData: true });
      await new Promise((r) => setTimeout(r, 1000));
      if (!view.hasFocus) throw new Error('the editor has no focus');
      return where();`;
