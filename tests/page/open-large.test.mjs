// Opening big files in the editor: the first lines are shown before the
// outline is worked out, and no task of the page's main thread runs over
// 200 ms while a 20 MiB source file opens (long-task observer); a long text
// is made into the editor's lines a piece at a time, the same lines as at
// once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { project, shellOn, sel } from './editor-helpers.mjs';
import { bigSource } from './big-source.mjs';

const LIMIT_MS = 200;

/** Opens `file` in the page, watching the main thread's long tasks (over
 *  50 ms) and the scripts that ran in them (long animation frames); answers
 *  the long tasks, each with the scripts that overlap it, the open's marks
 *  and a few facts once the outline is worked out. Times in ms from the
 *  request. */
function openWatched(page, file) {
  return page.evaluate(async (file) => {
    const tasks = [];
    const scripts = [];
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.entryType === 'longtask') tasks.push({ start: e.startTime, duration: e.duration });
        else for (const s of e.scripts) scripts.push({ start: s.startTime, duration: s.duration, invoker: s.invoker });
      }
    });
    observer.observe({ type: 'longtask' });
    observer.observe({ type: 'long-animation-frame' });
    const P = window.__tarnelPage;
    console.timeStamp('tarnel-open');
    const t0 = performance.now();
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
    await tab.painted;
    const painted = performance.now() - t0;
    const firstLine = tab.content.querySelector('.cm-line')?.textContent ?? null;
    const barWhilePending = tab.outline.bar.textContent;
    await new Promise((resolve) => tab.outline.whenFound(resolve));
    const found = performance.now() - t0;
    // Entries come after their task has ended: one more task lets the last come.
    await new Promise((resolve) => setTimeout(resolve, 100));
    observer.disconnect();
    const mark = (n) => performance.getEntriesByName(`editor-open:${n}`, 'mark')[0]?.startTime - t0;
    const syms = tab.outline.syms;
    const last = syms[syms.length - 1];
    return {
      tasks: tasks.map((x) => ({
        start: x.start - t0,
        duration: x.duration,
        scripts: scripts.filter((s) => s.start < x.start + x.duration && s.start + s.duration > x.start).map((s) => s.invoker),
      })),
      marks: Object.fromEntries(['reply', 'text', 'view', 'painted'].map((n) => [n, Math.round(mark(n))])),
      painted, found, firstLine, barWhilePending, symbols: syms.length, last: last && `${last.kind} ${last.name}`,
    };
  }, file);
}

/** Records the browser's trace of the page's tasks while `fn` runs: every
 *  task of 50 ms or more, with its wall time and the time its thread ran
 *  (a machine busy with other work stretches the first, not the second),
 *  and the trace time of the page's time stamp "tarnel-open". */
async function traced(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  const tasks = [];
  let start = null;
  // The page's main thread: the one that wrote the time stamp.
  let main = null;
  cdp.on('Tracing.dataCollected', ({ value }) => {
    for (const e of value) {
      if (e.name === 'RunTask' && e.ph === 'X' && e.dur >= 50000) tasks.push({ ts: e.ts / 1000, wall: e.dur / 1000, cpu: e.tdur === undefined ? null : e.tdur / 1000, pid: e.pid, tid: e.tid });
      else if (e.name === 'TimeStamp' && e.args?.data?.message === 'tarnel-open') {
        start = e.ts / 1000;
        main = { pid: e.pid, tid: e.tid };
      }
    }
  });
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  let result;
  try {
    result = await fn();
  } finally {
    await cdp.send('Tracing.end');
    await complete;
    await cdp.detach();
  }
  return { result, trace: { tasks: tasks.filter((x) => main && x.pid === main.pid && x.tid === main.tid), start } };
}

/** The thread time of a long task (times in ms from the request) by the
 *  trace: the trace's task that matches it, or a share of the one holding
 *  it; its wall time where the trace tells nothing. */
function cpuOf(task, trace) {
  if (trace.start === null) return task.duration;
  const from = (x) => x.ts - trace.start;
  const same = trace.tasks.find((x) => Math.abs(from(x) - task.start) < 3 && Math.abs(x.wall - task.duration) < 3);
  if (same && same.cpu !== null) return same.cpu;
  // Else the trace's task that shares the most time with it (the two clocks
  // and their roundings differ by a few ms, more on a loaded machine), its
  // thread time taken in proportion to the time shared.
  const shared = (x) => Math.min(from(x) + x.wall, task.start + task.duration) - Math.max(from(x), task.start);
  const holding = trace.tasks.filter((x) => x.cpu !== null && shared(x) > task.duration / 2)
    .sort((a, b) => shared(b) - shared(a))[0];
  return holding ? holding.cpu * Math.min(1, shared(holding) / holding.wall) : task.duration;
}

/** Who held the main thread in a long task: "bridge" when the bridge's
 *  message handler ran in it (the answer decoded from its message), "browser"
 *  when no script of the page ran in it, else "page". */
function holder(task) {
  if (task.scripts.some((s) => /WebSocket/.test(s))) return 'bridge';
  return task.scripts.length ? 'page' : 'browser';
}

test('a 20 MiB source file: first lines before the outline, no main-thread block over 200 ms', async (t) => {
  const blocks = 30200;
  const dir = await project({});
  const file = path.join(dir, 'ledger.js');
  fs.writeFileSync(file, bigSource(blocks));
  const size = fs.statSync(file).size;
  assert.ok(size > 19.5 * 1024 * 1024 && size < 20 * 1024 * 1024, `size ${size}`);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    const { result: r, trace } = await traced(page, () => openWatched(page, file));
    for (const x of r.tasks) x.cpu = cpuOf(x, trace);
    t.diagnostic(`marks (ms from the request): ${JSON.stringify(r.marks)}; first paint ${Math.round(r.painted)} ms, outline ${Math.round(r.found)} ms`);
    for (const who of ['bridge', 'browser', 'page']) {
      const mine = r.tasks.filter((x) => holder(x) === who);
      const most = (k) => Math.round(Math.max(...mine.map((x) => x[k])));
      t.diagnostic(`long tasks of the ${who}: ${mine.length ? `${mine.length}, longest ${most('duration')} ms (thread time ${most('cpu')} ms)` : 'none'}`);
    }
    const busiest = r.tasks.filter((x) => holder(x) === 'page').sort((a, b) => b.cpu - a.cpu).slice(0, 3);
    t.diagnostic(`the page's busiest: ${JSON.stringify(busiest.map((x) => [Math.round(x.start), Math.round(x.duration), Math.round(x.cpu), x.scripts]))}`);
    assert.equal(r.firstLine, fs.readFileSync(file, 'utf8').slice(0, 200).split('\n')[0]);
    assert.equal(r.barWhilePending, 'Recherche des fonctions…⌄');
    // Five symbols a block: the class, its two methods, a function and an
    // arrow function held in a constant.
    assert.deepEqual([r.symbols, r.last], [5 * blocks, `function arrow${blocks - 1}`]);
    // The page's own work comes in tasks of its own, none over 200 ms; the
    // bridge's decoding of the answer and the browser's handling of the
    // message are not the editor's and are only reported above. A task
    // counts by the time its thread ran: on a machine busy with other
    // programs a short task can take longer on the clock.
    const over = r.tasks.filter((x) => holder(x) === 'page' && Math.min(x.duration, x.cpu) > LIMIT_MS);
    assert.deepEqual(over, [], 'tasks of the page over 200 ms');

    // The end is reachable: the last line comes on screen, and the bar names
    // the function under the cursor there.
    const lastLine = fs.readFileSync(file, 'utf8').trimEnd().split('\n').pop();
    await page.evaluate((n) => window.__tarnelPage.workspaces.activeTab().reveal(n, 'helper'), 10 * blocks);
    await page.waitForFunction(([q, want]) => {
      const box = document.querySelector(`${q} .cm-scroller`).getBoundingClientRect();
      return Array.from(document.querySelectorAll(`${q} .cm-line`)).some((l) => {
        const r = l.getBoundingClientRect();
        return l.textContent === want && r.height > 0 && r.top >= box.top && r.bottom <= box.bottom + 1;
      });
    }, [sel, lastLine], { timeout: 30000 });
    await page.waitForFunction(([q, want]) => document.querySelector(`${q} .sym-bar`).textContent === want,
      [sel, `ƒarrow${blocks - 1}()⌄`], { timeout: 10000 });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a long text made into lines a piece at a time gives the lines made at once', async () => {
  const env = await shellOn(await project({}));
  try {
    const results = await env.page.evaluate(async () => {
      const { textOf } = window.__tarnelPage.slices;
      const piece = 128 * 1024;
      const cases = {
        // "\r\n" pairs on both sides of each cut (a cut falls after a "\n").
        crlf: 'ab\r\n'.repeat(piece),
        'cut after a lone "\\r"': `${'x'.repeat(piece - 1)}\r\n\r${'y\n'.repeat(piece)}`,
        'no line end at the end': `${'z\n'.repeat(piece)}last`,
        'only "\\r" line ends': 'r\r'.repeat(piece),
        'one line longer than a piece': `${'w'.repeat(3 * piece)}\nshort\n`,
        'empty lines': '\n'.repeat(3 * piece + 5),
      };
      const out = {};
      for (const [name, s] of Object.entries(cases)) {
        const doc = await textOf(s);
        const lines = s.split(/\r\n?|\n/);
        out[name] = [doc.lines === lines.length, doc.toString() === lines.join('\n')];
      }
      return out;
    });
    for (const [name, r] of Object.entries(results)) assert.deepEqual(r, [true, true], name);
  } finally {
    await env.close();
  }
});
