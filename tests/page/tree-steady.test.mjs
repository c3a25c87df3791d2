// The file tree holds still under the pointer while its folders change: rows
// that come or go above the view leave the rows in view where they are; an
// entry deleted through the tree leaves at once, so a click right after a
// deletion and Delete trash the file clicked; a change that the folder
// watch names is looked up by its name, without the folder listed again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { project, shellOn, watched } from './editor-helpers.mjs';
import { fileName, panelOf, reachTrees, rowSel, scrollPanel, withBigFolder } from './tree-large.mjs';

const ROW = 24;

/** Where the rows drawn in the local panel's view stand: path -> top. */
const rowTops = (page) => page.evaluate((sel) => {
  const panel = document.querySelector(sel);
  const a = panel.getBoundingClientRect();
  const out = {};
  for (const r of panel.querySelectorAll('.tree:not(.hidden) .row[data-path]')) {
    const b = r.getBoundingClientRect();
    if (b.top >= a.top && b.bottom <= a.bottom) out[r.dataset.path] = b.top;
  }
  return out;
}, panelOf('local'));

/** Starts noting, at every frame, the row under a point in the middle of
 *  the local panel; stopSampling() answers the paths seen, once each. */
const startSampling = (page) => page.evaluate((sel) => {
  const panel = document.querySelector(sel);
  const a = panel.getBoundingClientRect();
  const x = a.left + a.width / 2;
  const y = a.top + a.height / 2;
  window.__under = new Set();
  window.__sampling = true;
  const look = () => {
    if (!window.__sampling) return;
    window.__under.add(document.elementFromPoint(x, y)?.closest('.row')?.dataset.path ?? null);
    requestAnimationFrame(look);
  };
  look();
}, panelOf('local'));
const stopSampling = (page) => page.evaluate(() => {
  window.__sampling = false;
  return Array.from(window.__under);
});

/** Waits until the local tree's listing of `big` holds `k` entries. */
const untilListed = (page, big, k) => page.waitForFunction(([big, k]) =>
  window.__treeOf('local').children.get(big)?.length === k, [big, k], { timeout: 30000 });

test('rows in view stay where they are while 1,000 entries come before them and entries churn before them', async () => {
  const n = 5000;
  let churn = null;
  try {
    await withBigFolder(n, async ({ env, page, big }) => {
      await watched(env, big);
      await scrollPanel(page, 'local', 3000 * ROW);
      await page.locator(rowSel('local', `${big}/${fileName(3005)}`)).waitFor();
      const before = await rowTops(page);
      assert.ok(Object.keys(before).length >= 10, 'rows in view');
      await startSampling(page);

      // A thousand files that sort before every row in view.
      for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(big, `a-${String(i).padStart(4, '0')}.txt`), '');
      await untilListed(page, big, n + 1000);
      assert.deepEqual(await rowTops(page), before, 'rows in view after 1,000 entries before them');

      // Files made and removed before the view, every 50 ms for 3 s.
      let k = 0;
      churn = setInterval(() => {
        fs.writeFileSync(path.join(big, `b-${k}.txt`), '');
        if (k >= 3) fs.rmSync(path.join(big, `b-${k - 3}.txt`));
        k += 1;
      }, 50);
      await new Promise((r) => setTimeout(r, 3000));
      clearInterval(churn);
      churn = null;
      await untilListed(page, big, fs.readdirSync(big).length);
      assert.deepEqual(await rowTops(page), before, 'rows in view after the churn');
      const under = await stopSampling(page);
      assert.equal(under.length, 1, `rows seen under the pointer: ${under.join(', ')}`);
    });
  } finally {
    if (churn) clearInterval(churn);
  }
});

test('a click right after a deletion and Delete trash the file clicked (20 rounds)', async () => {
  await withBigFolder(20000, async ({ env, page, big }) => {
    const file = (i) => `${big}/${fileName(i)}`;
    await watched(env, big);
    await scrollPanel(page, 'local', 200 * ROW);
    const status = () => page.evaluate(() => document.getElementById('st-msg').textContent);
    const said = (i) => `« ${fileName(i)} » mis à la corbeille`;
    const wrong = [];
    for (let round = 0, i = 210; round < 20; round++, i += 3) {
      // A first file deleted with Delete.
      await page.locator(rowSel('local', file(i))).click();
      await page.keyboard.press('Delete');
      await page.waitForFunction((text) => document.getElementById('st-msg').textContent === text, said(i));
      // The user sees the next file and goes for it at once; whatever the
      // tree does meanwhile (here: until the deleted entry has left its
      // listing), the click lands where that file was seen.
      const box = await page.locator(rowSel('local', file(i + 1))).boundingBox();
      await page.waitForFunction((p) => !window.__treeOf('local').visible.some((e) => e.path === p)
        && !window.__treeOf('local').loading.size, file(i));
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.keyboard.press('Delete');
      // Another text once a file went; none when the click took no row.
      await page.waitForFunction((text) => document.getElementById('st-msg').textContent !== text, said(i),
        { timeout: 5000 }).catch(() => null);
      const gone = [i, i + 1, i + 2].filter((j) => !fs.existsSync(file(j)));
      if (gone.join() !== [i, i + 1].join() || (await status()) !== said(i + 1)) {
        wrong.push(`round ${round}: gone ${gone.map(fileName).join(', ')}; status « ${await status()} »`);
      }
    }
    assert.deepEqual(wrong, []);
  });
});

test('an entry taken out and put back by name lands where the listing had it', async () => {
  // Names whose order takes folders first, case folding beyond ASCII and
  // code points beyond the first plane.
  const names = ['b', 'C', 'a', 'Ab', 'aB2', 'É', 'e', 'z', 'Ω', 'ω1', '\u{1F600}', '\uFFFD', '_x', '10', '9'];
  const files = Object.fromEntries(names.map((n) => [n, '']));
  const dir = await project(files);
  for (const d of ['Dir', 'dir2', 'éd']) fs.mkdirSync(path.join(dir, d));
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await reachTrees(page);
    await page.locator(rowSel('local', `${dir}/z`)).waitFor();
    const moved = await page.evaluate((dir) => {
      const tree = window.__treeOf('local');
      const listed = tree.children.get(dir).map((e) => e.path);
      const out = [];
      for (const e of tree.children.get(dir)) {
        tree.change(dir, new Map([[e.path, null]]));
        tree.change(dir, new Map([[e.path, { ...e }]]));
        const now = tree.children.get(dir).map((x) => x.path);
        if (now.join('\n') !== listed.join('\n')) out.push(e.name);
      }
      return out;
    }, dir);
    assert.deepEqual(moved, []);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
