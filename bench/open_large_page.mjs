// The page's part of bench/open-large: a 302,000-line JavaScript file of
// 19.8 MiB opened in the editor of the page (test host, headless Chromium),
// timed from the open request to the first frame that shows its first lines,
// against read_file alone in the core on the same file (bench_open_large).
// Prints the medians of RUNS runs (7 by default), the steps of the open
// (performance marks of the page: the first lines made, the editor made, then
// the whole reply taken from the bridge and the rest of the text put in the
// editor; a page that waits for the whole reply makes its first lines after
// it), the longest main-thread task of the bridge (reading and decoding the
// reply), of the browser (no script of the page ran in it) and of the page,
// and the ratio (target <= 2.0).
// TARNEL_TEST_HOST names another test host (one built from another version
// of the page, to compare).
import fs from 'node:fs';
import { browser, buildDir, startHost } from '../tests/host/harness.mjs';
import { LINES, OPEN_TIMED, RUNS, largeFile, median } from './open_large_file.mjs';

const { dir, file, size, core, readMs } = largeFile(buildDir);

// One open in a freshly loaded page; answers the times in ms from the request.
async function openOnce(page, host) {
  await page.goto(host.pageUrl());
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
  return page.evaluate(async ({ file, openTimed }) => {
    // Long tasks, and the scripts that ran in long frames to tell whose
    // they were.
    const tasks = [];
    const scripts = [];
    const observer = new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        if (e.entryType === 'longtask') tasks.push([e.startTime, e.duration]);
        else for (const x of e.scripts) scripts.push([x.startTime, x.duration, x.invoker, x.sourceURL]);
      }
    });
    observer.observe({ type: 'longtask' });
    observer.observe({ type: 'long-animation-frame' });
    const P = window.__tarnelPage;
    await P.loadLater();
    const { tab, t0, shown } = await (0, eval)(openTimed)(P, file);
    observer.disconnect();
    const mark = (n) => {
      const m = performance.getEntriesByName(`editor-open:${n}`, 'mark')[0];
      return m && m.startTime >= t0 ? m.startTime - t0 : null;
    };
    // Whose a task was: the bridge's when its message handler or its fetch
    // of a long text ran in it (the test host puts the bridge in the page's
    // HTML, whose own scripts are modules), the browser's when no script
    // ran, else the page's.
    const fromHtml = (url) => { try { return /\.html$/.test(new URL(url).pathname); } catch { return false; } };
    const holder = ([s, d]) => {
      const ran = scripts.filter(([xs, xd]) => xs < s + d && xs + xd > s);
      if (ran.some((x) => /WebSocket/.test(String(x[2])) || fromHtml(x[3]))) return 'bridge';
      return ran.length ? 'page' : 'browser';
    };
    const longest = (who) => tasks.filter((x) => holder(x) === who).reduce((m, [, d]) => Math.max(m, d), 0);
    const out = {
      shown, reply: mark('reply'), text: mark('text'), view: mark('view'), filled: mark('filled'),
      bridge: longest('bridge'), browser: longest('browser'), page: longest('page'),
    };
    await tab.host.close(tab);
    return out;
  }, { file, openTimed: OPEN_TIMED });
}

const host = await startHost();
const b = await browser();
const runs = [];
try {
  const context = await b.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(host.pageUrl());
  await page.evaluate((root) => {
    localStorage.clear();
    localStorage.setItem('langue', 'fr');
    localStorage.setItem('root', root);
  }, dir);
  for (let run = 0; run < RUNS; run++) runs.push(await openOnce(page, host));
} finally {
  await host.stop();
  await b.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

const ms = (v) => (v === null || Number.isNaN(v) ? '-' : `${v.toFixed(0)} ms`);
process.stdout.write(core);
const m = (k) => median(runs.map((x) => (x[k] === null ? NaN : x[k])));
console.log(`page, ${(size / 1048576).toFixed(1)} MiB, ${LINES} lines (medians of ${RUNS}):`);
console.log(`  first lines shown ${ms(m('shown'))} (first lines made ${ms(m('text'))}, editor made ${ms(m('view'))}); whole reply in ${ms(m('reply'))}, all lines in the editor ${ms(m('filled'))}`);
console.log(`  longest main-thread task: the bridge's ${ms(m('bridge'))}, the browser's without script ${ms(m('browser'))}, the page's ${ms(m('page'))}`);
console.log(`  first lines shown, each run: ${runs.map((x) => x.shown.toFixed(0)).join(' ')} ms`);
console.log(`  ratio first lines shown / read_file: ${(m('shown') / readMs).toFixed(2)} (target <= 2.0)`);
