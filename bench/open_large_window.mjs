// The window's part of bench/open-large: the same 302,000-line JavaScript file
// of 19.8 MiB opened in the editor of the real program (its test build, under
// the X server of xvfb-run), timed from the open request to the first frame
// that shows its first lines, against read_file alone in the core on the same
// file (bench_open_large). One program per run, as a fresh page.
//
// The steps, from marks set in the page and in the bridge's isolated world
// (both on the page's clock):
//   sent      the bridge's world hands the request to the message handler
//   answered  the handler's reply reaches the bridge's world (the core's
//             read, the reply made in the program and carried to the page's
//             process, the long text fetched where it waits on the app
//             scheme)
//   reply     the whole answer reaches the editor; text: its first lines
//             made; state: the editor's state made; view: the editor
//             made; placed: the tab placed in its group; painted: the first
//             frame drawn
//   filled    all lines in the editor
// then a second read of the file through the page's bridge alone, without
// the editor (the whole answer in the page's world, and the handler's part
// of it). WebKit has no long-task entries: the longest main-thread block is
// the longest gap between the turns of a 5 ms timer running throughout,
// printed with where it starts and ends (from the request) to set against
// the steps. Then the same for a 1,000-line file of the same source, also
// the first editor of a fresh program: what the first editor's making and
// drawing cost without the long text.
//
// TARNEL_PROGRAM names another test build of the window (one of another
// version, to compare).
import fs from 'node:fs';
import { Program, buildDir, freshHome, removeHome, waitFor } from '../tests/window/harness.mjs';
import { LINES, OPEN_TIMED, RUNS, largeFile, median } from './open_large_file.mjs';
import { bigSource } from '../tests/page/big-source.mjs';

const { dir, file, size, core, readMs } = largeFile(buildDir);
const SMALL_LINES = 1000;
const small = `${dir}/small.js`;
fs.writeFileSync(small, bigSource(SMALL_LINES / 10));

// Marks of the bridge's world around the message handler's requests.
const WORLD_MARKS = `
  const handler = window.webkit.messageHandlers.tarnel;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const reading = typeof text === 'string' && text.includes('"read_file"');
    if (reading) performance.mark('bench:sent');
    const p = post(text);
    if (reading) p.then(() => performance.mark('bench:answered'), () => {});
    return p;
  };`;

async function openOnce(file, lines, bridgeRead) {
  const home = freshHome();
  const p = new Program({ home });
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
    await p.eval(WORLD_MARKS, 'main', 'tarnel-bridge');
    return await p.eval(`
      const P = window.__tarnelPage;
      await P.loadLater();
      // The longest gap between turns of a 5 ms timer: the longest block of
      // the main thread, to the timer's step.
      let last = performance.now(), block = 0;
      const gaps = [];
      let longest = [0, 0];
      const beat = setInterval(() => {
        const now = performance.now();
        if (now - last > block) longest = [last, now - last];
        block = Math.max(block, now - last);
        if (now - last > 100) gaps.push([last, now - last]);
        last = now;
      }, 5);
      const at = (n, t0) => {
        const m = performance.getEntriesByName(n, 'mark').at(-1);
        return m && m.startTime >= t0 ? m.startTime - t0 : null;
      };
      await new Promise((r) => setTimeout(r, 50));
      block = 0;
      longest = [0, 0];
      const { tab, t0, shown } = await (${OPEN_TIMED})(P, ${JSON.stringify(file)});
      const openBlock = block;
      const span = [longest[0] - t0, longest[0] + longest[1] - t0];
      const out = {
        shown, sent: at('bench:sent', t0), answered: at('bench:answered', t0), reply: at('editor-open:reply', t0),
        text: at('editor-open:text', t0), state: at('editor-open:state', t0), view: at('editor-open:view', t0), placed: at('editor-open:placed', t0),
        painted: at('editor-open:painted', t0), filled: at('editor-open:filled', t0), block: openBlock, span,
        gaps: gaps.map(([s, d]) => [Math.round(s - t0), Math.round(d)]),
      };
      const lines = tab.view.state.doc.lines;
      await tab.host.close(tab);
      out.ok = lines === ${lines + 1};
      clearInterval(beat);
      if (!${bridgeRead}) return out;
      // The read alone through the page's bridge.
      await new Promise((r) => setTimeout(r, 200));
      const t1 = performance.now();
      const r = await window.__TARNEL__.invoke('read_file', { path: ${JSON.stringify(file)} });
      out.bridgeWhole = performance.now() - t1;
      out.bridgeHandler = at('bench:answered', t1) - at('bench:sent', t1);
      out.ok &&= r.content.length > 0;
      return out;`);
  } finally {
    await p.kill();
    await removeHome(home);
  }
}

const runs = [];
const smallRuns = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const r = await openOnce(file, LINES, true);
    if (!r.ok) throw new Error('the file did not open whole');
    runs.push(r);
    const s = await openOnce(small, SMALL_LINES, false);
    if (!s.ok) throw new Error('the small file did not open whole');
    smallRuns.push(s);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

const ms = (v) => (v === null || Number.isNaN(v) ? '-' : `${v.toFixed(0)} ms`);
process.stdout.write(core);
const medianOf = (list) => (k) => median(list.map((x) => (x[k] === null ? NaN : x[k])));
const m = medianOf(runs);
const spans = (list) => list.map((x) => `${x.span[0].toFixed(0)}-${x.span[1].toFixed(0)}`).join(' ');
console.log(`window, ${(size / 1048576).toFixed(1)} MiB, ${LINES} lines (medians of ${RUNS}):`);
console.log(`  request at the handler ${ms(m('sent'))}, handler's answer in the bridge's world ${ms(m('answered'))}, whole answer in the editor ${ms(m('reply'))}`);
console.log(`  first lines made ${ms(m('text'))}, state made ${ms(m('state'))}, editor made ${ms(m('view'))}, tab placed ${ms(m('placed'))}, first frame drawn ${ms(m('painted'))}, first lines shown ${ms(m('shown'))}; all lines in the editor ${ms(m('filled'))}`);
console.log(`  read through the bridge alone: ${ms(m('bridgeWhole'))} (the handler's part ${ms(m('bridgeHandler'))})`);
console.log(`  longest main-thread block (5 ms timer) ${ms(m('block'))}; each run: ${runs.map((x) => x.block.toFixed(0)).join(' ')} ms, from-to ${spans(runs)} ms`);
if (process.env.GAPS) for (const r of runs) console.log('  gaps over 100 ms (start, length):', JSON.stringify(r.gaps));
console.log(`  first lines shown, each run: ${runs.map((x) => x.shown.toFixed(0)).join(' ')} ms`);
console.log(`  ratio first lines shown / read_file: ${(m('shown') / readMs).toFixed(2)} (target <= 2.0)`);
const s = medianOf(smallRuns);
console.log(`window, ${SMALL_LINES} lines, the first editor of the program (medians of ${RUNS}):`);
console.log(`  text made ${ms(s('text'))}, state made ${ms(s('state'))}, editor made ${ms(s('view'))}, tab placed ${ms(s('placed'))}, first frame drawn ${ms(s('painted'))}`);
console.log(`  longest main-thread block (5 ms timer) ${ms(s('block'))}; each run: ${smallRuns.map((x) => x.block.toFixed(0)).join(' ')} ms, from-to ${spans(smallRuns)} ms`);
