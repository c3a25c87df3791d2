// A large archive in its viewer tab: 100,000 entries open, scroll to the last
// one and extract, and the page keeps answering throughout (only the rows in
// view are drawn; no main-thread task over 200 ms of thread time while the
// listing arrives and is shown, while it scrolls, or while it extracts).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sharedHost, withShell } from './helpers.mjs';
import { describeTasks, tasksOver, watchMainThread } from './long-tasks.mjs';

const ENTRIES = 100000;
const LIMIT_MS = 200;

// 100 folders of 999 files each, plus the folder entries and one last file.
const ZIP = `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    n = 0
    for d in range(100):
        z.writestr("grand/d%03d/" % d, b""); n += 1
        for f in range(999):
            z.writestr("grand/d%03d/f%04d.txt" % (d, f), b"x"); n += 1
    z.writestr("grand/dernier.txt", b"le dernier")
`;

test('an archive of 100,000 entries opens, scrolls to its end and extracts with the page answering', async (t) => {
  const host = await sharedHost();
  const root = fs.mkdtempSync(path.join(host.home, 'large-archive-'));
  const file = path.join(root, 'grand.zip');
  execFileSync('python3', ['-c', ZIP, file]);
  await withShell({ storage: { langue: 'fr' } }, async ({ page, errors }) => {
    await page.evaluate(() => {
      window.__changes = [];
      window.__tarnelPage.core.listen('qvl-changed', (e) => window.__changes.push(e.payload ?? e));
    });
    const { result: shown, tasks } = await watchMainThread(page, () => page.evaluate(async (p) => {
      const P = window.__tarnelPage;
      const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, p);
      window.__tab = tab;
      const end = Date.now() + 60000;
      while (!tab.content.querySelector('.archive-sum, .viewer-empty')) {
        if (Date.now() > end) throw new Error('nothing shown');
        await new Promise((r) => setTimeout(r, 20));
      }
      return {
        sum: tab.content.querySelector('.archive-sum > span')?.textContent ?? tab.content.textContent,
        rows: tab.content.querySelectorAll('tbody tr:not(.spacer)').length,
      };
    }, file));
    for (const line of describeTasks(tasks)) t.diagnostic(line);
    assert.match(shown.sum, /^99\D?901 fichiers · 98 Ko une fois décompressés · 98 Ko dans l'archive$/);
    assert.ok(shown.rows > 0 && shown.rows < 500, `rows drawn: ${shown.rows}`);
    // Every task counts here, the bridge's too: the listing's messages are
    // read one per task and the view is made after the last.
    assert.deepEqual(tasksOver(tasks, LIMIT_MS), [], 'main-thread tasks over 200 ms while the listing opened');

    // Scrolled to the end, the last entries are drawn and the first are not.
    const { result: end, tasks: scrolled } = await watchMainThread(page, () => page.evaluate(async () => {
      const c = window.__tab.content;
      c.scrollTop = c.scrollHeight;
      const until = Date.now() + 15000;
      const names = () => [...c.querySelectorAll('tbody tr:not(.spacer) td.name')].map((td) => td.textContent);
      while (!names().includes('grand/dernier.txt') && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      return { names: names(), atBottom: c.scrollTop + c.clientHeight >= c.scrollHeight - 2 };
    }));
    assert.ok(end.names.includes('grand/dernier.txt'), end.names.slice(-3).join(', '));
    assert.ok(!end.names.includes('grand/d000/'));
    assert.ok(end.names.length < 500);
    assert.equal(end.atBottom, true);

    assert.deepEqual(tasksOver(scrolled, LIMIT_MS), [], 'main-thread tasks over 200 ms while scrolling');

    const made = path.join(root, 'grand');
    const { tasks: extracting } = await watchMainThread(page, async () => {
      await page.evaluate(() => window.__tab.content.querySelector('.archive-sum button').click());
      await page.waitForFunction((m) => window.__changes.some((c) => c.path === m), made, { timeout: 120000 });
    });
    assert.equal(fs.readFileSync(path.join(made, 'dernier.txt'), 'utf8'), 'le dernier');
    assert.equal(fs.readdirSync(path.join(made, 'd099')).length, 999);
    assert.deepEqual(tasksOver(extracting, LIMIT_MS), [], 'main-thread tasks over 200 ms while extracting');
    assert.deepEqual(errors, []);
  });
  fs.rmSync(root, { recursive: true, force: true });
});
