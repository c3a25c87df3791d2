// The local file tree against the real core: listing, a rename that keeps
// the open tab on the new path, creation, and drags onto folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { project, shellOn, openTab, active, until, untilFile, sel } from './editor-helpers.mjs';

const tree = '#tree-host .tree:not(.hidden)';
const row = (p) => `${tree} .row[data-path="${p}"]`;
const rows = (page) => page.locator(`${tree} .row`).evaluateAll((rs) => rs.map((r) => r.textContent));

test('lists the root, expands a folder, and shows the home folder as "~"', async () => {
  const dir = await project({ 'b.txt': 'b', 'A.md': 'a', 'sous/c.txt': 'c' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await page.locator(row(`${dir}/sous`)).waitFor();
    assert.deepEqual(await rows(page), ['▸sous', 'MDA.md', 'TXTb.txt']);
    await page.locator(row(`${dir}/sous`)).click();
    await page.locator(row(`${dir}/sous/c.txt`)).waitFor();
    assert.deepEqual(await rows(page), ['▾sous', 'TXTc.txt', 'MDA.md', 'TXTb.txt']);
    assert.equal(await page.locator('#root-name').textContent(), dir);
    const shortened = await page.evaluate(() => ['/home/ann/site', '/Users/bob', '/home/ann', '/homes/x', '/home'].map(window.__tarnelPage.filetree.shortenHome));
    assert.deepEqual(shortened, ['~/site', '~', '~', '/homes/x', '/home']);
    // The root label's parent menu lists the ancestors, nearest first.
    await page.locator('#root-name').dispatchEvent('mousedown');
    const names = await page.locator('.parents-menu .pm-name').allTextContents();
    const parts = dir.split('/').filter(Boolean);
    assert.equal(names[0], parts[parts.length - 1]);
    assert.equal(names[names.length - 1], '/');
    assert.equal(names.length, parts.length + 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.parents-menu').count(), 0);
  } finally {
    await env.close();
  }
});

test('renaming an open file in the tree keeps its tab on the new path', async () => {
  const dir = await project({ 'notes.txt': 'un\n' });
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    await openTab(page, `${dir}/notes.txt`);
    await page.locator(row(`${dir}/notes.txt`)).click();
    await page.keyboard.press('F2');
    const input = page.locator(`${tree} input.edit`);
    await input.waitFor();
    assert.deepEqual(await input.evaluate((i) => [i.value, i.selectionStart, i.selectionEnd]), ['notes.txt', 0, 5]);
    await input.fill('journal.txt');
    await input.press('Enter');
    await page.locator(row(`${dir}/journal.txt`)).waitFor();
    assert.ok(!fs.existsSync(`${dir}/notes.txt`));
    let a = await until(page, (s) => s.path === `${dir}/journal.txt`, 'tab follows the rename');
    assert.deepEqual([a.label, a.title], ['journal.txt', `${dir}/journal.txt`]);
    await page.locator(`${sel} .cm-content`).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('deux');
    await host.sendEvent('menu-fichier', 'fichier-enregistrer');
    await untilFile(`${dir}/journal.txt`, 'un\ndeux');
    assert.ok(!fs.existsSync(`${dir}/notes.txt`));

    // A new file from the tree is created, listed and opened.
    await page.locator(row(`${dir}/journal.txt`)).click({ button: 'right' });
    await page.locator('#ctx button', { hasText: 'Nouveau fichier' }).click();
    await input.waitFor();
    await input.fill('  neuf.md  ');
    // The folder listed again while the name is typed (as a watcher refresh
    // does) keeps the typed name and its caret.
    await page.evaluate(() => window.__tarnelPage.workspaces.state.current.localTree.render());
    assert.deepEqual(await input.evaluate((i) => [i.value, i.selectionStart, i.selectionEnd]), ['  neuf.md  ', 11, 11]);
    await input.press('Enter');
    a = await until(page, (s) => s.path === `${dir}/neuf.md`, 'new file opened');
    assert.ok(fs.existsSync(`${dir}/neuf.md`));
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

/** The box of a row; rows are redrawn when their folder is listed again. */
async function boxOf(page, selector) {
  const end = Date.now() + 5000;
  for (;;) {
    const b = await page.locator(selector).boundingBox().catch(() => null);
    if (b) return b;
    if (Date.now() > end) assert.fail('no box for ' + selector);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function drag(page, from, to, { alt = false } = {}) {
  const a = await boxOf(page, from);
  const b = await boxOf(page, to);
  await page.mouse.move(a.x + 20, a.y + a.height / 2);
  await page.mouse.down();
  if (alt) await page.keyboard.down('Alt');
  await page.mouse.move(a.x + 30, a.y + a.height / 2 + 4, { steps: 3 });
  await page.mouse.move(b.x + 30, b.y + b.height / 2, { steps: 8 });
  const ghost = await page.locator('.drag-ghost').evaluate((g) => [g.textContent, g.classList.contains('copy')]);
  const target = await page.locator('.drop-target').count();
  await page.mouse.up();
  if (alt) await page.keyboard.up('Alt');
  return { ghost, target };
}

test('dragging a file onto a folder moves it; onto its own folder or into itself does nothing', async () => {
  const dir = await project({ 'a.txt': 'a', 'b.txt': 'b', 'sous/b.txt': 'autre', 'dest': null });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await page.locator(row(`${dir}/dest`)).waitFor();
    await openTab(page, `${dir}/a.txt`);
    let r = await drag(page, row(`${dir}/a.txt`), row(`${dir}/dest`));
    assert.deepEqual(r, { ghost: ['a.txt', false], target: 1 });
    await page.waitForFunction((t) => document.getElementById('st-msg').textContent === t, `Déplacé dans ${dir}/dest`);
    assert.ok(fs.existsSync(`${dir}/dest/a.txt`) && !fs.existsSync(`${dir}/a.txt`));
    await until(page, (s) => s.path === `${dir}/dest/a.txt`, 'open tab follows the move');

    // A name clash refuses the whole move.
    await page.locator(row(`${dir}/sous`)).click();
    await page.locator(row(`${dir}/sous/b.txt`)).waitFor();
    await drag(page, row(`${dir}/b.txt`), row(`${dir}/sous`));
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === '« b.txt » existe déjà dans ce dossier : déplacement annulé.');
    assert.equal(fs.readFileSync(`${dir}/sous/b.txt`, 'utf8'), 'autre');
    assert.ok(fs.existsSync(`${dir}/b.txt`));

    // A folder onto itself shows no target and moves nothing; the click after the drag opens nothing.
    r = await drag(page, row(`${dir}/dest`), row(`${dir}/dest`));
    assert.equal(r.target, 0);
    assert.ok(fs.existsSync(`${dir}/dest/a.txt`));
    assert.equal(await page.locator('body.dragging').count(), 0);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('of two listings of a folder answered out of order, the newer one stays', async () => {
  const dir = await project({ 'a.txt': 'a' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await page.locator(row(`${dir}/a.txt`)).waitFor();
    // The first listing is taken by the core at once, and handed to the tree
    // only after the second one.
    await page.evaluate((dir) => {
      const t = window.__tarnelPage.filetree.FileTree.all.get(document.querySelector('#tree-host .tree:not(.hidden)'));
      const real = t.backend;
      let release;
      const held = new Promise((r) => { release = r; });
      let calls = 0;
      t.backend = {
        ...real,
        list: async (d) => {
          const first = d === dir && ++calls === 1;
          const list = await real.list(d);
          if (first) { window.__listedFirst = true; await held; }
          return list;
        },
      };
      window.__heldTree = { t, real, release, first: t.load(dir) };
    }, dir);
    await page.waitForFunction(() => window.__listedFirst === true);
    fs.writeFileSync(`${dir}/b.txt`, 'b');
    const names = await page.evaluate(async (dir) => {
      const held = window.__heldTree;
      await held.t.load(dir);
      held.release();
      await held.first;
      held.t.backend = held.real;
      return held.t.children.get(dir).map((e) => e.name);
    }, dir);
    assert.deepEqual(names.sort(), ['a.txt', 'b.txt']);
  } finally {
    await env.close();
  }
});
