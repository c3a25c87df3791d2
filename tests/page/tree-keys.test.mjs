// The file tree's current row follows Home, End, PageUp and PageDown (Shift
// extends the range); a file renamed or made through the tree comes into
// view, wherever it sorts; a press on the panel's scroll bar gives the tree
// the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openTab, project, sel, shellOn } from './editor-helpers.mjs';
import { fileName, panelOf, reachTrees, rowInView, rowSel, withBigFolder } from './tree-large.mjs';

const facts = (page) => page.evaluate(() => {
  const tree = window.__treeOf('local');
  return { current: tree.selected, index: tree.indexOf(tree.selected), marked: tree.marked.size };
});

test('Home, End, PageUp and PageDown move the current row; Shift extends the range', async () => {
  const n = 1000;
  await withBigFolder(n, async ({ page, big }) => {
    const file = (i) => `${big}/${fileName(i)}`;
    await page.locator(rowSel('local', file(10))).click();

    await page.keyboard.press('End');
    assert.deepEqual(await facts(page), { current: file(n - 1), index: n, marked: 1 });
    assert.ok(await rowInView(page, 'local', file(n - 1)));
    await page.keyboard.press('Home');
    assert.deepEqual(await facts(page), { current: big, index: 0, marked: 1 });

    // A page down is the rows in view less one; the arrow keys go on from
    // where it left the current row.
    await page.keyboard.press('PageDown');
    const down = await facts(page);
    const page1 = await page.evaluate((s) => Math.floor(document.querySelector(s).clientHeight / 24) - 1, panelOf('local'));
    assert.equal(down.index, page1);
    assert.ok(await rowInView(page, 'local', down.current));
    await page.keyboard.press('PageDown');
    await page.keyboard.press('ArrowDown');
    assert.equal((await facts(page)).index, 2 * page1 + 1);
    await page.keyboard.press('PageUp');
    assert.equal((await facts(page)).index, page1 + 1);
    assert.ok(await rowInView(page, 'local', file(page1)));

    await page.keyboard.press('Shift+End');
    assert.deepEqual(await facts(page), { current: file(n - 1), index: n, marked: n - page1 });
    await page.keyboard.press('Shift+PageUp');
    assert.deepEqual(await facts(page), { current: file(n - 1 - page1), index: n - page1, marked: n - 2 * page1 });
  });
});

test('a file renamed or made through the tree comes into view where it sorts', async () => {
  await withBigFolder(1000, async ({ page, big }) => {
    const input = page.locator('#tree-host .tree:not(.hidden) input.edit');
    // Renamed from the top to a name that sorts last.
    await page.locator(rowSel('local', `${big}/${fileName(2)}`)).click();
    await page.keyboard.press('F2');
    await input.fill('zz-dernier.txt');
    await page.keyboard.press('Enter');
    await page.waitForFunction((p) => window.__treeOf('local').selected === p, `${big}/zz-dernier.txt`);
    assert.ok(await rowInView(page, 'local', `${big}/zz-dernier.txt`), 'renamed row in view');
    assert.ok(fs.existsSync(`${big}/zz-dernier.txt`));

    // Made from a row at the end, sorting first.
    await page.keyboard.press('ArrowUp');
    await page.evaluate(() => window.__treeOf('local').startCreate('file'));
    await input.fill('a-premier.txt');
    await page.keyboard.press('Enter');
    await page.waitForFunction((p) => window.__treeOf('local').selected === p, `${big}/a-premier.txt`);
    assert.ok(await rowInView(page, 'local', `${big}/a-premier.txt`), 'new row in view');
    assert.ok(fs.existsSync(`${big}/a-premier.txt`));
  });
});

test('a press on the panel around the rows (its scroll bar) gives the tree the keyboard', async () => {
  const dir = await project({ 'notes.txt': 'x\n', 'b.txt': '' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await reachTrees(page);
    await openTab(page, `${dir}/notes.txt`);
    await page.locator(`${sel} .cm-content`).click();
    // The scroll bar belongs to the panel: a press on it comes to the
    // panel itself, as this one.
    await page.evaluate((s) => {
      const panel = document.querySelector(s);
      panel.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    }, panelOf('local'));
    await page.waitForFunction(() => document.activeElement === window.__treeOf('local').el);
    await page.keyboard.press('ArrowDown');
    assert.equal((await facts(page)).index, 0);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
