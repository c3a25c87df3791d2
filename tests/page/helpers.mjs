// Helpers of the page shell's tests: one test host and one browser page per
// test file (a fresh load of the page for each test), the page's modules
// through window.__tarnelPage.
import { after } from 'node:test';
import { browser, startHost } from '../host/harness.mjs';

let hostPromise = null;
let shared = null;
after(async () => {
  if (shared) await shared.context.close();
  if (hostPromise) await (await hostPromise).stop();
});

/** The test host shared by the tests of one file. */
export function sharedHost() {
  if (!hostPromise) hostPromise = startHost();
  return hostPromise;
}

async function newPage({ locale, viewport, clock }) {
  const context = await (await browser()).newContext({ viewport, locale });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // A reload while tabs are dirty asks to stay: leave anyway.
  page.on('dialog', (d) => d.accept().catch(() => {}));
  await page.addInitScript(() => {
    window.__tarnelCommandLog = [];
  });
  if (clock) await page.clock.install();
  return { context, page, errors };
}

/**
 * Loads the application page afresh and waits for the end of its start-up.
 * `storage` is the whole local storage before the load; `locale`, `viewport`
 * and `clock` (the test clock, installed before the load) need a browser
 * context of their own, other pages share one per file; `host` defaults to
 * the shared one. The page records its commands and listeners in
 * window.__tarnelCommandLog. The terminal tabs that the start-up opened are
 * closed (their shells ended) unless `terminals` is true. With `lazy` (the
 * default), the modules that the page imports when first used are imported
 * too, for the tests to reach.
 */
export async function openShell({ storage = {}, locale, host, viewport, clock = false, terminals = false, lazy = true } = {}) {
  host = host ?? (await sharedHost());
  const own = !!(locale || viewport || clock);
  let env;
  if (own) {
    env = await newPage({ locale, viewport: viewport ?? { width: 1400, height: 900 }, clock });
  } else {
    if (!shared) shared = await newPage({ viewport: { width: 1400, height: 900 } });
    env = shared;
  }
  const { page } = env;
  env.errors.length = 0;
  // The storage belongs to the address: load once, set it, load again.
  if (!page.url().startsWith(`http://127.0.0.1:${host.port}/`)) await page.goto(host.pageUrl());
  await page.evaluate((seed) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(host.pageUrl());
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
  if (!terminals) await closeTerminals(page);
  if (lazy) await page.evaluate(() => window.__tarnelPage.loadLater());
  return {
    page,
    host,
    errors: env.errors,
    /** Commands (and "listen:" entries) since `from`. */
    log: (from = 0) => page.evaluate((f) => window.__tarnelCommandLog.slice(f), from),
    close: async () => {
      if (own) await env.context.close();
    },
  };
}

/** Closes every terminal tab of every workspace, each after its start. */
export function closeTerminals(page) {
  return page.evaluate(async () => {
    const { workspaces, layout } = window.__tarnelPage;
    for (const tab of workspaces.allTabs().filter(layout.isTerminalTab)) {
      // Closed once started, so that no call of its start comes later.
      await tab.starting;
      await tab.host.close(tab);
    }
  });
}

/** Runs fn(env) with a freshly loaded page. */
export async function withShell(options, fn) {
  if (typeof options === 'function') {
    fn = options;
    options = {};
  }
  const env = await openShell(options);
  try {
    return await fn(env);
  } finally {
    await env.close();
  }
}

/** Collects every text written into the status line from now on, with
 *  whether it was shown as an error. Two texts written in one task (events
 *  that arrive together) are both kept: each is read from its own mutation
 *  record, not from the line as it stands when the observer runs. */
export function watchStatus(page) {
  return page.evaluate(() => {
    window.__statusSeen = [];
    const el = document.getElementById('st-msg');
    let error = el.classList.contains('error');
    new MutationObserver((records) => {
      // The class after each of its changes: the old value of the next one,
      // or the class as it is now.
      const classes = records.filter((r) => r.type === 'attributes');
      const after = new Map(classes.map((r, i) => [r, i + 1 < classes.length ? classes[i + 1].oldValue ?? '' : el.className]));
      let pending = null;
      const flush = () => {
        if (pending) window.__statusSeen.push([pending, error]);
        pending = null;
      };
      for (const r of records) {
        if (r.type === 'attributes') {
          error = after.get(r).split(/\s+/).includes('error');
          flush();
        } else {
          flush();
          const text = r.type === 'characterData' ? r.target.data : Array.from(r.addedNodes, (n) => n.textContent).join('');
          if (text) pending = text;
        }
      }
      flush();
    }).observe(el, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  });
}

export const statusSeen = (page) => page.evaluate(() => window.__statusSeen);
