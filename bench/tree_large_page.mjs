// The page's part of bench/tree-large: a folder of N empty files expanded
// in the local tree of the page (test host, headless Chromium), then a file
// added to it (see tree_large_folder.mjs). Each run in a freshly loaded page.
// TARNEL_TEST_HOST names another test host (one built from another version
// of the page, to compare).
import fs from 'node:fs';
import path from 'node:path';
import { browser, startHost } from '../tests/host/harness.mjs';
import { EXPAND_TIMED, RUNS, SIZES, bigFolder, report } from './tree_large_folder.mjs';

const host = await startHost();
const b = await browser();
try {
  const context = await b.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  for (const n of SIZES) {
    const { parent, big, first } = bigFolder(n);
    try {
      await page.goto(host.pageUrl());
      await page.evaluate((root) => {
        localStorage.clear();
        localStorage.setItem('langue', 'fr');
        localStorage.setItem('root', root);
      }, parent);
      const runs = [];
      for (let run = 0; run < RUNS; run++) {
        const added = path.join(big, `g-${run}.txt`);
        await page.goto(host.pageUrl());
        await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
        runs.push(await page.evaluate(async ([source, args]) => (0, eval)(source)(window.__tarnelPage, args),
          [EXPAND_TIMED, { parent, big, n, first, added }]));
        fs.rmSync(added, { force: true });
      }
      report('page (headless Chromium, test host)', n, runs);
    } finally {
      fs.rmSync(parent, { recursive: true, force: true });
    }
  }
} finally {
  await host.stop();
  await b.close();
}
