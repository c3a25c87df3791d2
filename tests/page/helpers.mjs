// Helpers of the page shell's tests: one test host per test file, a fresh
// browser context per test, the page's modules through window.__tarnelPage.
import { after } from 'node:test';
import { browser, startHost } from '../host/harness.mjs';

let hostPromise = null;

/** The test host shared by the tests of one file. */
export function sharedHost() {
  if (!hostPromise) {
    hostPromise = startHost();
    after(async () => (await hostPromise).stop());
  }
  return hostPromise;
}

/**
 * Opens the application page once its start-up ended. `storage` seeds the
 * local storage before the first load; `locale` sets the browser language;
 * `host` defaults to the shared one. The page records its commands and
 * listeners in window.__tarnelCommandLog.
 */
export async function openShell({ storage = {}, locale, host, viewport = { width: 1400, height: 900 } } = {}) {
  host = host ?? (await sharedHost());
  const context = await (await browser()).newContext({ viewport, locale });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((seed) => {
    window.__tarnelCommandLog = [];
    if (!sessionStorage.getItem('seeded')) {
      for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
  }, storage);
  await page.goto(host.pageUrl());
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
  return {
    page,
    host,
    errors,
    /** Commands (and "listen:" entries) since `from`. */
    log: (from = 0) => page.evaluate((f) => window.__tarnelCommandLog.slice(f), from),
    close: () => context.close(),
  };
}

/** Runs fn(env) with a fresh page and closes it after. */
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

/** Collects every text written into the status line from now on. */
export function watchStatus(page) {
  return page.evaluate(() => {
    window.__statusSeen = [];
    const el = document.getElementById('st-msg');
    new MutationObserver(() => {
      if (el.textContent) window.__statusSeen.push([el.textContent, el.classList.contains('error')]);
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

export const statusSeen = (page) => page.evaluate(() => window.__statusSeen);
