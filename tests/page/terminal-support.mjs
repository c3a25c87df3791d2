// What the terminal tabs' page tests share: a tab added to the active group
// and waited for, its text, a wait for a text, typing into it.

/** Adds a tab made by `make` (evaluated in the page with the terminal module
 *  as `T` and `args`) to the active group, keeps it as window.__tabs[key]
 *  and waits until it has a terminal id or has written a failure. */
export async function addTab(page, key, make, args = null) {
  await page.evaluate(
    ([k, src, a]) => {
      const { terminal: T, workspaces } = window.__tarnelPage;
      // eslint-disable-next-line no-new-func
      const tab = new Function('T', 'args', `return ${src}`)(T, a);
      window.__tabs ??= {};
      window.__tabs[k] = tab;
      workspaces.state.current.layout.add(tab);
    },
    [key, make, args],
  );
  await page.waitForFunction((k) => {
    const t = window.__tabs[k];
    return t.termId !== null || t.text().includes('Terminal impossible');
  }, key, { polling: 20 });
}

export const tabText = (page, key) => page.evaluate((k) => window.__tabs[k].text(), key);

export async function waitText(page, key, re, timeout = 15000) {
  try {
    await page.waitForFunction(([k, s, f]) => new RegExp(s, f).test(window.__tabs[k].text()), [key, re.source, re.flags], {
      polling: 30,
      timeout,
    });
  } catch (e) {
    // The end of it: a terminal's text may be thousands of lines.
    throw new Error(`${e.message}\n${key} ends with: ${JSON.stringify((await tabText(page, key)).slice(-2000))}`);
  }
}

/** Types into a tab's emulator through the keyboard. */
export async function type(page, key, text) {
  await page.evaluate((k) => window.__tabs[k].takeFocus(), key);
  await page.keyboard.type(text);
}

/** Counts, in the page, the output of window.__tabs[key]'s terminal that
 *  reached the page (its `event`) and what its emulator has parsed of it
 *  (window.__flow: arrived, parsed, and `most`, the most that ever waited
 *  between the two, what the tab skipped unparsed not waiting). Counted
 *  from the next output on. */
export function countOutput(page, key, event) {
  return page.evaluate(([k, name]) => {
    const tab = window.__tabs[k];
    const F = (window.__flow = { arrived: 0, parsed: 0, most: 0 });
    const skippedBefore = tab.skipped;
    window.__tarnelPage.core.listen(name, ({ payload }) => {
      if (payload?.id !== tab.termId) return;
      const b64 = String(payload.data);
      F.arrived += (b64.length / 4) * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
      F.most = Math.max(F.most, F.arrived - F.parsed - (tab.skipped - skippedBefore));
    });
    // The emulator's parser, whichever way output reaches it.
    const handler = tab.term._core._inputHandler;
    const parse = handler.parse.bind(handler);
    handler.parse = (data, promiseResult) => {
      const r = parse(data, promiseResult);
      if (typeof data !== 'string') F.parsed += data.length;
      return r;
    };
  }, [key, event]);
}

/** The text of a page function `(tab, tasks)` that sums the output the
 *  tab's emulator parses per task of the page: each task that parses some
 *  adds [its start, bytes] to `tasks`. */
/** The bytes parsed by each of `tasks` ([time, bytes], as PARSED_PER_TASK
 *  notes them) that began less than `within` ms after one of the times
 *  `keys`, from the first key on: the slices the page made while the keys
 *  came. The page keeps its slices short for a second after a key; a task
 *  after a longer pause (a busy machine can hold a key back for that long)
 *  may parse at full pace. */
export function slicesWhileKeys(tasks, keys, within = 900) {
  const times = [...keys].sort((a, b) => a - b);
  const out = [];
  let k = -1;
  for (const [t, bytes] of [...tasks].sort((a, b) => a[0] - b[0])) {
    while (k + 1 < times.length && times[k + 1] <= t) k++;
    if (k >= 0 && t - times[k] < within) out.push(bytes);
  }
  return out;
}

export const PARSED_PER_TASK = `(tab, tasks) => {
  const emulate = tab.emulate.bind(tab);
  let task = null;
  tab.emulate = (data) => {
    if (!task) {
      task = [performance.now(), 0];
      tasks.push(task);
      queueMicrotask(() => { task = null; });
    }
    task[1] += data.length;
    emulate(data);
  };
}`;
