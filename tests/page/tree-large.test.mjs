// File trees holding folders of many entries, local and over SFTP: a folder
// expanded shows its first rows with only the rows in view in the document
// and no task of the page's main thread over 200 ms; a range selected with
// Shift across thousands of rows, the arrow keys down to the last row and
// revealing the last entry act on the whole list; a file added shows, the
// rows already drawn kept as they are; an inline edit stays while its row is
// scrolled out of view; a listing that names an entry twice gets a row for
// each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { project, shellOn, watched } from './editor-helpers.mjs';
import { connectKeyClient, openClientPage } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';
import { describeTasks, scriptsOver, watchMainThread } from './long-tasks.mjs';
import { bigFolder, fileName, panelOf, reachTrees, rowInView, rowSel, scrollPanel } from './tree-large.mjs';

const LIMIT_MS = 200;
// The row height of the style sheet: a row's place is its index times it.
const ROW = 24;

const treeFacts = (page, side, big) => page.evaluate(([side, big]) => {
  const tree = window.__treeOf(side);
  const entries = tree.selectedEntries();
  return {
    visible: tree.visible.length, listed: tree.children.get(big)?.length ?? null, marked: tree.marked.size,
    entries: entries.length, firstMarked: entries[0]?.path ?? null, lastMarked: entries.at(-1)?.path ?? null,
    current: tree.selected,
  };
}, [side, big]);

/** Everything a user does with a big folder in the tree of one side; the
 *  folder `big`, alone in the tree's root, holds `n` files named fileName(i).
 *  `addFile(name)` adds a file to it as another program would and makes the
 *  tree hear of it. */
async function exercise(t, page, { side, big, n, addFile }) {
  const row = (p) => page.locator(rowSel(side, p));
  const file = (i) => `${big}/${fileName(i)}`;
  await reachTrees(page);
  await row(big).waitFor();

  // Expanding: the first rows show; the page's own work (and the bridge's
  // reading of the listing) comes in tasks of under 200 ms of thread time.
  const { result: times, tasks } = await watchMainThread(page, async () => {
    const t0 = Date.now();
    await row(big).click();
    await row(file(0)).waitFor({ timeout: 60000 });
    const first = Date.now() - t0;
    await page.waitForFunction(([side, big, n]) => window.__treeOf(side).children.get(big)?.length === n,
      [side, big, n], { timeout: 60000 });
    return { first, all: Date.now() - t0 };
  });
  // Times are figures of the bench (bench/tree-large), only told here.
  t.diagnostic(`first rows after ${times.first} ms, all ${n} entries after ${times.all} ms`);
  for (const line of describeTasks(tasks)) t.diagnostic(line);
  assert.deepEqual(scriptsOver(tasks.filter((x) => x.holder !== 'browser'), LIMIT_MS), [], 'tasks over 200 ms');
  assert.ok(await rowInView(page, side, file(0)), 'first row in view');
  const facts = await treeFacts(page, side, big);
  assert.deepEqual([facts.visible, facts.listed], [n + 1, n]);
  // Only the rows in view and a margin are in the document.
  const drawn = await page.locator(`${panelOf(side)} .tree:not(.hidden) .row`).count();
  assert.ok(drawn >= 20 && drawn <= 200, `rows in the document: ${drawn}`);

  // A range with Shift, from a row to one thousands of rows further down,
  // scrolled to with the panel's scroll bar.
  const span = Math.min(5000, n - 20);
  await row(file(10)).click();
  await scrollPanel(page, side, (11 + span) * ROW - 200);
  await row(file(10 + span)).click({ modifiers: ['Shift'] });
  const range = await treeFacts(page, side, big);
  assert.deepEqual([range.marked, range.entries, range.firstMarked, range.lastMarked, range.current],
    [span + 1, span + 1, file(10), file(10 + span), file(10 + span)]);
  assert.deepEqual(await page.evaluate(([side, after]) => {
    const rows = Array.from(window.__treeOf(side).el.querySelectorAll('.row[data-path]'));
    return [rows.filter((r) => r.classList.contains('selected')).length > 0,
            rows.find((r) => r.dataset.path === after)?.classList.contains('selected')];
  }, [side, file(11 + span)]), [true, false]);

  // The arrow keys down to the last row, which comes into view and stays
  // the current one.
  await scrollPanel(page, side, 'end');
  await row(file(n - 3)).click();
  for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
  assert.equal((await treeFacts(page, side, big)).current, file(n - 1));
  assert.ok(await rowInView(page, side, file(n - 1)), 'last row in view after the arrow keys');
  await page.keyboard.press('ArrowUp');
  assert.equal((await treeFacts(page, side, big)).current, file(n - 2));

  // Revealing the last entry from the top, its folder collapsed.
  await scrollPanel(page, side, 0);
  await row(big).click();
  assert.equal((await treeFacts(page, side, big)).visible, 1);
  await page.evaluate(([side, p]) => window.__treeOf(side).reveal(p), [side, file(n - 1)]);
  assert.equal((await treeFacts(page, side, big)).current, file(n - 1));
  assert.ok(await rowInView(page, side, file(n - 1)), 'last row in view after reveal');

  // A file added shows; the rows drawn before stay the same elements.
  await page.evaluate(([side, p]) => { window.__kept = window.__treeOf(side).rowOf(p); }, [side, file(n - 5)]);
  await addFile('g-neuf.txt');
  await page.waitForFunction(([side, p]) => window.__treeOf(side).visible.some((e) => e.path === p),
    [side, `${big}/g-neuf.txt`], { timeout: 20000 });
  assert.equal(await page.evaluate(([side, p]) => {
    const kept = window.__treeOf(side).rowOf(p);
    return !!kept && kept === window.__kept;
  }, [side, file(n - 5)]), true, 'rows already drawn are kept');
  await page.evaluate(([side, p]) => window.__treeOf(side).reveal(p), [side, `${big}/g-neuf.txt`]);
  assert.ok(await rowInView(page, side, `${big}/g-neuf.txt`), 'the new file, last in its folder, in view');
}

for (const n of [1000, 100000]) {
  test(`local folder of ${n.toLocaleString('en')} files`, async (t) => {
    const dir = await project({});
    const big = bigFolder(dir, n);
    const env = await shellOn(dir);
    try {
      await exercise(t, env.page, {
        side: 'local', big, n,
        addFile: async (name) => {
          await watched(env, big);
          fs.writeFileSync(path.join(big, name), '');
        },
      });
      assert.deepEqual(env.errors, []);
    } finally {
      await env.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('folder of 10,000 files over SFTP', async (t) => {
  const n = 10000;
  const sshd = await startSshd();
  const env = await openClientPage();
  try {
    const { page, host } = env;
    await connectKeyClient(page, host, sshd, 'gros');
    const parent = path.join(sshd.dir, 'site');
    fs.mkdirSync(parent);
    const big = bigFolder(parent, n);
    await reachTrees(page);
    await page.evaluate((p) => window.__treeOf('remote').setRoot(p), parent);
    await exercise(t, page, {
      side: 'remote', big, n,
      // As a transfer or the assistant server tells of a file they wrote.
      addFile: async (name) => {
        const p = path.join(big, name);
        fs.writeFileSync(p, '');
        const backend = await page.evaluate(() => window.__treeOf('remote').backend.id);
        await host.sendEvent('qvl-changed', { backend, path: p });
      },
    });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    await sshd.stop();
  }
});

test('an inline edit stays while its row is scrolled out of view, and commits', async () => {
  const dir = await project({});
  const big = bigFolder(dir, 1000);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await reachTrees(page);
    await page.locator(rowSel('local', big)).click();
    await page.locator(rowSel('local', `${big}/${fileName(3)}`)).click();
    await page.keyboard.press('F2');
    const input = page.locator('#tree-host .tree:not(.hidden) input.edit');
    await input.waitFor();
    await page.keyboard.type('renomme');
    await scrollPanel(page, 'local', 900 * ROW);
    await page.locator(rowSel('local', `${big}/${fileName(900)}`)).waitFor();
    // Still there and focused, though far out of view: the typing goes on.
    assert.deepEqual(await input.evaluate((i) => [i.isConnected, document.activeElement === i, i.value]),
      [true, true, 'renomme.txt']);
    await page.keyboard.type('-2');
    await page.keyboard.press('Enter');
    await page.waitForFunction((p) => window.__treeOf('local').visible.some((e) => e.path === p), `${big}/renomme-2.txt`);
    assert.ok(fs.existsSync(`${big}/renomme-2.txt`) && !fs.existsSync(`${big}/${fileName(3)}`));
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a listing that names an entry twice gets a row for each', async () => {
  const dir = await project({ 'a.txt': 'a', 'b.txt': 'b' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await reachTrees(page);
    await page.locator(rowSel('local', `${dir}/b.txt`)).waitFor();
    const rows = await page.evaluate(async (dir) => {
      const tree = window.__treeOf('local');
      const real = tree.backend;
      // As a server whose listing repeats a name.
      tree.backend = { ...real, list: async (d) => { const l = await real.list(d); return [l[0], ...l]; } };
      try {
        await tree.refresh(dir);
      } finally {
        tree.backend = real;
      }
      return Array.from(tree.el.querySelectorAll('.row'), (r) => [r.textContent, r.style.top]);
    }, dir);
    assert.deepEqual(rows, [['TXTa.txt', '0px'], ['TXTa.txt', '24px'], ['TXTb.txt', '48px']]);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
