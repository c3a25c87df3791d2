// The page's long main-thread tasks while a step of a test runs: the long
// tasks the page itself sees (over 50 ms, long-task observer), the scripts
// that ran in them (long animation frames) and the time the thread really
// ran in each, from the browser's trace (a machine busy with other programs
// stretches a task's wall time, not its thread time).

/** Runs `fn` while watching the main thread of `page`; answers
 *  `{ result, tasks }`, `result` being what `fn` answered and `tasks` the
 *  long tasks from the start of the watch to the end of `fn`:
 *  `{ start, duration, cpu, scripts, holder }`, times in ms (`start` from the
 *  start of the watch, `cpu` the thread time), `scripts` the invokers of the
 *  scripts that ran in the task and `holder` whose task it was (see
 *  holderOf). */
export async function watchMainThread(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  const traced = [];
  let start = null;
  // The page's main thread: the one that wrote the time stamp.
  let main = null;
  cdp.on('Tracing.dataCollected', ({ value }) => {
    for (const e of value) {
      if (e.name === 'RunTask' && e.ph === 'X' && e.dur >= 50000) {
        traced.push({ ts: e.ts / 1000, wall: e.dur / 1000, cpu: e.tdur === undefined ? null : e.tdur / 1000, pid: e.pid, tid: e.tid });
      } else if (e.name === 'TimeStamp' && e.args?.data?.message === 'tarnel-watch') {
        start = e.ts / 1000;
        main = { pid: e.pid, tid: e.tid };
      }
    }
  });
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  let result;
  let seen;
  try {
    await page.evaluate(() => {
      const w = { tasks: [], scripts: [] };
      w.observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.entryType === 'longtask') w.tasks.push({ start: e.startTime, duration: e.duration });
          else for (const s of e.scripts) w.scripts.push({ start: s.startTime, duration: s.duration, invoker: s.invoker, source: s.sourceURL });
        }
      });
      w.observer.observe({ type: 'longtask' });
      w.observer.observe({ type: 'long-animation-frame' });
      console.timeStamp('tarnel-watch');
      w.t0 = performance.now();
      window.__mainThreadWatch = w;
    });
    result = await fn();
    seen = await page.evaluate(async () => {
      const w = window.__mainThreadWatch;
      // Entries come after their task has ended: one more task lets the last come.
      await new Promise((resolve) => setTimeout(resolve, 100));
      w.observer.disconnect();
      delete window.__mainThreadWatch;
      return w.tasks.map((x) => ({
        start: x.start - w.t0,
        duration: x.duration,
        scripts: w.scripts.filter((s) => s.start < x.start + x.duration && s.start + s.duration > x.start).map((s) => s.invoker),
        sources: w.scripts.filter((s) => s.start < x.start + x.duration && s.start + s.duration > x.start).map((s) => s.source),
        scriptMs: w.scripts.filter((s) => s.start < x.start + x.duration && s.start + s.duration > x.start)
          .reduce((sum, s) => sum + Math.min(s.start + s.duration, x.start + x.duration) - Math.max(s.start, x.start), 0),
      }));
    });
  } finally {
    await cdp.send('Tracing.end');
    await complete;
    await cdp.detach();
  }
  const trace = { tasks: traced.filter((x) => main && x.pid === main.pid && x.tid === main.tid), start };
  for (const x of seen) {
    x.cpu = cpuOf(x, trace);
    x.holder = holderOf(x);
  }
  return { result, tasks: seen };
}

/** The thread time of a long task (times in ms from the watch's start) by
 *  the trace: the trace's task that matches it, or a share of the one holding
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

/** Who held the main thread in a long task: "bridge" when the bridge ran
 *  in it (its message handler, or its fetch of a long text: an answer read
 *  and decoded, and what the page ran at once on it; the test host puts the
 *  bridge in the page's HTML, whose own scripts are all modules of their
 *  own), "browser" when no script of the page ran in it, else "page". */
export function holderOf(task) {
  if (task.scripts.some((s) => /WebSocket/.test(s)) || (task.sources ?? []).some(isBridgeSource)) return 'bridge';
  return task.scripts.length ? 'page' : 'browser';
}

/** Whether a script's source is the page's HTML, where the test host puts
 *  the bridge. */
export function isBridgeSource(url) {
  try {
    return /\.html$/.test(new URL(url).pathname);
  } catch {
    return false;
  }
}

/** The long tasks over `limitMs`, each counted by the time its thread ran
 *  (a short task can take longer on the clock of a busy machine). */
export function tasksOver(tasks, limitMs) {
  return tasks.filter((x) => Math.min(x.duration, x.cpu) > limitMs);
}

/** The long tasks whose page scripts ran over `limitMs` (the scripts' own
 *  time, collections made while they ran included). A task can also hold
 *  the browser's native work that no script of the page asked for: after
 *  a message of tens of megabytes on the test host's socket, its release
 *  took 0.7-0.9 s of thread time in the page's next task on two processors,
 *  while the page's script in that task ran 14-41 ms. */
export function scriptsOver(tasks, limitMs) {
  return tasks.filter((x) => Math.min(x.duration, x.cpu, x.scriptMs) > limitMs);
}

/** Lines telling the long tasks of each holder: how many, the longest, and
 *  the three busiest with their scripts. */
export function describeTasks(tasks) {
  const lines = [];
  for (const who of ['bridge', 'browser', 'page']) {
    const mine = tasks.filter((x) => x.holder === who);
    const most = (k) => Math.round(Math.max(...mine.map((x) => x[k])));
    lines.push(`long tasks of the ${who}: ${mine.length ? `${mine.length}, longest ${most('duration')} ms (thread time ${most('cpu')} ms)` : 'none'}`);
  }
  const busiest = [...tasks].sort((a, b) => b.cpu - a.cpu).slice(0, 3);
  lines.push(`busiest [start, wall, thread ms, script ms, scripts]: ${JSON.stringify(busiest.map((x) => [Math.round(x.start), Math.round(x.duration), Math.round(x.cpu), Math.round(x.scriptMs), x.scripts]))}`);
  return lines;
}
