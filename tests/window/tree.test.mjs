// The real window's file tree on a folder of 20,000 files, with real clicks
// and keys: the folder's listing reaches the page in parts; a click right
// after a deletion, then Delete, trash the file clicked, round after round;
// a drag of the tree's scroll bar gives the tree the keyboard; a key pressed
// right after a click, while the page is busy, acts on what was clicked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { Program, removeHome, waitFor, xdo } from './harness.mjs';

const N = 20000;
const name = (i) => `f${String(i).padStart(6, '0')}.txt`;

let prog = null;
// The one program of this file, started by the first test that needs it.
const started = async () => {
  if (!prog) {
    prog = new Program();
    await prog.ready;
    await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  }
  return prog;
};
after(async () => {
  if (prog) {
    await prog.kill();
    await removeHome(prog.home);
  }
});

test('a click right after a deletion and Delete trash the file clicked (20 rounds)', { timeout: 240000 }, async () => {
  const p = await started();
  const parent = path.join(p.home, 'projet');
  const big = path.join(parent, 'big');
  fs.mkdirSync(big, { recursive: true });
  for (let i = 0; i < N; i++) fs.closeSync(fs.openSync(path.join(big, name(i)), 'w'));
  const file = (i) => path.join(big, name(i));
  const win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  const chrome = await p.eval('return outerHeight - innerHeight');
  const clickAt = ({ x, y }) => {
    const [wx, wy] = xdo('getwindowgeometry', win).match(/Position: (\d+),(\d+)/).slice(1).map(Number);
    xdo('mousemove', wx + Math.round(x), wy + chrome + Math.round(y));
    xdo('click', 1);
  };
  const rowAt = (f) => p.eval(`
    const tree = window.__tarnelPage.workspaces.state.current.localTree;
    const row = tree.rowOf(${JSON.stringify(f)});
    const r = row && row.getBoundingClientRect();
    return r && r.height ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;`);
  const status = () => p.eval('return document.getElementById("st-msg").textContent');

  // The folder expanded: its listing comes in parts (each part drawn as
  // it comes), then whole.
  const parts = await p.eval(`
    const tree = window.__tarnelPage.workspaces.state.current.localTree;
    await tree.setRoot(${JSON.stringify(parent)});
    let parts = 0;
    const draw = tree.renderSoon.bind(tree);
    tree.renderSoon = () => { parts += 1; draw(); };
    try {
      await tree.activate(tree.visible[0]);
    } finally {
      delete tree.renderSoon;
    }
    return tree.children.get(${JSON.stringify(big)}).length === ${N} ? parts : -1;`);
  assert.ok(parts >= 2, `parts drawn as they came: ${parts}`);

  // The status names the file trashed (in the window's language).
  const said = (i) => name(i);

  const wrong = [];
  for (let round = 0, i = 205; round < 20; round++, i += 4) {
    // The round's first file scrolled to, 5 or 9 rows below the top: two
    // clicks at one place would make a double click, which opens the file.
    await p.eval(`
      const tree = window.__tarnelPage.workspaces.state.current.localTree;
      document.getElementById('tree-host').scrollTop = (tree.indexOf(${JSON.stringify(file(i))}) - ${round % 2 ? 9 : 5}) * 24;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    const target = await waitFor(() => rowAt(file(i)));
    clickAt(target);
    const clicked = Date.now();
    xdo('key', 'Delete');
    await waitFor(async () => (await status()).includes(said(i))).catch(async (e) => {
      throw new Error(`${e.message}: status « ${await status()} », file there ${fs.existsSync(file(i))}, current ${await p.eval(
        'return window.__tarnelPage.workspaces.state.current.localTree.selected')}`);
    });
    // The next file as the user sees it, clicked once the tree has taken
    // the deletion in.
    const seen = await rowAt(file(i + 1));
    await waitFor(() => p.eval(`
      const tree = window.__tarnelPage.workspaces.state.current.localTree;
      return !tree.loading.size && !tree.visible.some((e) => e.path === ${JSON.stringify(file(i))});`));
    // The next file has taken the deleted one's place: a click there
    // within the double-click time would open it.
    await new Promise((r) => setTimeout(r, Math.max(0, clicked + 600 - Date.now())));
    clickAt(seen);
    xdo('key', 'Delete');
    await waitFor(async () => !(await status()).includes(said(i)), 5000).catch(() => null);
    const gone = [i, i + 1, i + 2].filter((j) => !fs.existsSync(file(j)));
    if (gone.join() !== [i, i + 1].join()) wrong.push(`round ${round}: gone ${gone.map(name).join(', ')}`);
  }
  assert.deepEqual(wrong, []);
});

test('a drag of the tree\'s scroll bar takes the keyboard from the editor to the tree', async () => {
  const p = await started();
  const notes = path.join(p.home, 'projet', 'notes.txt');
  fs.writeFileSync(notes, 'un\n');
  const win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  const chrome = await p.eval('return outerHeight - innerHeight');
  const bar = await p.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(notes)});
    P.workspaces.activeTab().view.focus();
    const r = document.getElementById('tree-host').getBoundingClientRect();
    return { x: r.right - 3, y: r.top + 200, focus: document.activeElement.className };`);
  assert.equal(bar.focus, 'cm-content');
  const [wx, wy] = xdo('getwindowgeometry', win).match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + Math.round(bar.x), wy + chrome + Math.round(bar.y));
  xdo('mousedown', 1);
  xdo('mousemove', wx + Math.round(bar.x), wy + chrome + Math.round(bar.y) + 60);
  xdo('mouseup', 1);
  await waitFor(() => p.eval('return document.activeElement === window.__tarnelPage.workspaces.state.current.localTree.el'));
  xdo('key', 'Home');
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.state.current.localTree.indexOf(window.__tarnelPage.workspaces.state.current.localTree.selected) === 0'));
  assert.equal(fs.readFileSync(notes, 'utf8'), 'un\n');
  assert.equal(await p.eval('return window.__tarnelPage.workspaces.activeTab().view.state.doc.toString()'), 'un\n');
});

test('a key pressed right after a click while the page is busy acts on what was clicked', async () => {
  const p = await started();
  const dir = path.join(p.home, 'projet', 'order');
  fs.mkdirSync(dir, { recursive: true });
  const file = (i) => path.join(dir, `o${String(i).padStart(2, '0')}.txt`);
  for (let i = 0; i < 24; i++) fs.writeFileSync(file(i), `${i}\n`);
  const notes = path.join(p.home, 'projet', 'order-notes.txt');
  fs.writeFileSync(notes, 'garder\n');
  const win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  const chrome = await p.eval('return outerHeight - innerHeight');
  await p.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(notes)});
    await P.workspaces.state.current.localTree.setRoot(${JSON.stringify(dir)});`);
  // Selects `before` (or gives the editor the keyboard), then keeps the
  // page busy for `busy` ms from its next task; answers where the row of
  // `target` is.
  const prepare = (before, target, busy) => p.eval(`
    const P = window.__tarnelPage;
    const tree = P.workspaces.state.current.localTree;
    if (${JSON.stringify(before)}) { tree.select(${JSON.stringify(before)}); tree.el.focus(); }
    else P.workspaces.activeTab().view.focus();
    const r = tree.rowOf(${JSON.stringify(target)}).getBoundingClientRect();
    setTimeout(() => { const t = performance.now(); while (performance.now() - t < ${busy}); }, 0);
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`);
  const clickThenDelete = async ({ x, y }) => {
    const [wx, wy] = xdo('getwindowgeometry', win).match(/Position: (\d+),(\d+)/).slice(1).map(Number);
    xdo('mousemove', wx + Math.round(x), wy + chrome + Math.round(y));
    xdo('click', 1);
    xdo('key', 'Delete');
  };
  const cases = [
    // [row selected before (null: the editor has the keyboard), row clicked, busy ms]
    // (the window holds a key at most a second for a click before it)
    [file(0), file(3), 0],
    [file(4), file(7), 250],
    [file(8), file(11), 450],
    [null, file(17), 0],
    [null, file(19), 450],
  ];
  for (const [before, target, busy] of cases) {
    await clickThenDelete(await prepare(before, target, busy));
    await waitFor(() => !fs.existsSync(target), 15000).catch(() => {});
    assert.equal(fs.existsSync(target), false, `${path.basename(target)} clicked, busy ${busy} ms: not trashed`);
    if (before) assert.equal(fs.existsSync(before), true, `${path.basename(before)} trashed instead of the row clicked`);
    assert.equal(await p.eval('return window.__tarnelPage.workspaces.activeTab().view.state.doc.toString()'), 'garder\n');
    // Apart in time: two clicks at one place would make a double click.
    await new Promise((r) => setTimeout(r, 600));
  }
  assert.equal(fs.readFileSync(notes, 'utf8'), 'garder\n');
});
