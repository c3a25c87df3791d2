// Helpers of the page tests of file trees holding folders of many entries:
// folders of empty files, the tree of one side of the current workspace, and
// the scrolling of its panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { project, shellOn } from './editor-helpers.mjs';

/** The name of the i-th file of a big folder: the listing order is the
 *  order of i. */
export const fileName = (i) => `f${String(i).padStart(6, '0')}.txt`;

/** Makes `parent`/big holding `n` empty files; answers its path. */
export function bigFolder(parent, n) {
  const dir = path.join(parent, 'big');
  fs.mkdirSync(dir);
  for (let i = 0; i < n; i++) fs.closeSync(fs.openSync(path.join(dir, fileName(i)), 'w'));
  return dir;
}

/** The panel element that scrolls the tree of a side ("local", "remote"). */
export const panelOf = (side) => (side === 'local' ? '#tree-host' : '#remote-tree-host');

/** The selector of the row of `p` in the shown tree of a side. */
export const rowSel = (side, p) => `${panelOf(side)} .tree:not(.hidden) .row[data-path="${p}"]`;

/** Makes window.__treeOf(side) answer the current workspace's tree of a side. */
export function reachTrees(page) {
  return page.evaluate(() => {
    window.__treeOf = (side) => {
      const ws = window.__tarnelPage.workspaces.state.current;
      return side === 'local' ? ws.localTree : ws.remoteTree;
    };
  });
}

/** Scrolls the panel of a side as its scroll bar would, to `top` pixels
 *  ("end" for the bottom), and lets the tree draw. */
export async function scrollPanel(page, side, top) {
  await page.evaluate(([sel, top]) => new Promise((resolve) => {
    const el = document.querySelector(sel);
    el.scrollTop = top === 'end' ? el.scrollHeight : top;
    requestAnimationFrame(() => resolve());
  }), [panelOf(side), top]);
}

/** Whether the row of `p` is drawn whole inside the panel's view. */
export function rowInView(page, side, p) {
  return page.evaluate(([sel, p]) => {
    const panel = document.querySelector(sel);
    const row = Array.from(panel.querySelectorAll('.tree:not(.hidden) .row')).find((r) => r.dataset.path === p);
    if (!row) return false;
    const a = panel.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.height > 0 && b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5;
  }, [panelOf(side), p]);
}

/** Runs fn({env, page, dir, big}) with a page whose local tree shows a
 *  folder `big` of `n` files (fileName(i)) expanded and listed whole, then
 *  closes the page and removes the folders. */
export async function withBigFolder(n, fn) {
  const dir = await project({});
  const big = bigFolder(dir, n);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await reachTrees(page);
    await page.locator(rowSel('local', big)).click();
    await page.waitForFunction(([big, n]) => window.__treeOf('local').children.get(big)?.length === n, [big, n],
      { timeout: 60000 });
    await fn({ env, page, dir, big });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
