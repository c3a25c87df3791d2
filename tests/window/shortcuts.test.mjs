// Menu shortcuts in the real window act after the keys typed before them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, openInEditor, waitFor, xdo } from './harness.mjs';

test('text typed in a burst with Ctrl+S right behind it, 5 times: each save holds the whole text', { timeout: 540000 }, async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'suite.txt');
  fs.writeFileSync(file, '');
  await openInEditor(p, file);
  let expected = '';
  for (let round = 0; round < 5; round++) {
    const before = expected;
    const typed = `round ${round} the quick brown fox jumps `;
    expected += typed;
    // One xdotool run, no pause between keys: when the menu's accelerator
    // sees Ctrl+S, most of the typed keys are still on their way to the page.
    xdo('key', '--delay', 0, ...[...typed].map((c) => (c === ' ' ? 'space' : c)), 'ctrl+s');
    // The round's save is the file's first change; a slow machine only makes
    // it come later, so the wait is long and the text is checked at once.
    await waitFor(() => fs.readFileSync(file, 'utf8') !== before, 120000)
      .catch(() => assert.fail(`round ${round}: no save in 120 s`));
    assert.equal(fs.readFileSync(file, 'utf8'), expected, `round ${round}`);
  }
  await waitFor(() => p.eval('return !window.__tarnelPage.workspaces.activeTab().dirty()'));
  assert.equal(await p.eval('return window.__tarnelPage.workspaces.activeTab().text()'), expected);
});

test('a shortcut acts even when its marker never comes back from the page', { timeout: 180000 }, async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'kept.txt');
  fs.writeFileSync(file, '');
  await openInEditor(p, file);
  xdo('key', '--delay', 0, 'a', 'b', 'c');
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.activeTab().text() === "abc"'));
  // The page takes the key the window sends behind the keys typed before a
  // shortcut (a key of no key code), as a page may take any key.
  await p.eval(`
    window.__kept = [];
    window.addEventListener('keydown', (e) => {
      if (e.keyCode === 0) { window.__kept.push(e.key); e.preventDefault(); }
    }, true);
    return true;`);
  xdo('key', 'ctrl+s');
  await waitFor(() => fs.readFileSync(file, 'utf8') === 'abc', 120000)
    .catch(() => assert.fail('Ctrl+S never saved'));
  assert.ok((await p.eval('return window.__kept')).length > 0, 'the page took no marker: the case was not met');
  assert.deepEqual(await p.request({ markers: true }), { sent: 1, back: 0, givenUp: 1 });
});
