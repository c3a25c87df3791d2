// Menu shortcuts in the real window act after the keys typed before them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, openInEditor, waitFor, xdo } from './harness.mjs';

test('text typed and Ctrl+S pressed at once, 20 times: the file holds the whole text each time', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'suite.txt');
  fs.writeFileSync(file, '');
  await openInEditor(p, file);
  let expected = '';
  for (let round = 0; round < 20; round++) {
    const typed = `round ${round} the quick brown fox jumps `;
    expected += typed;
    // The shortcut follows the last typed key at once.
    xdo('type', '--delay', 12, typed);
    xdo('key', '--clearmodifiers', 'ctrl+s');
    await waitFor(() => fs.readFileSync(file, 'utf8') === expected, 20000)
      .catch(() => assert.equal(fs.readFileSync(file, 'utf8'), expected, `round ${round}`));
  }
  await waitFor(() => p.eval('return !window.__tarnelPage.workspaces.activeTab().dirty()'));
  assert.equal(await p.eval('return window.__tarnelPage.workspaces.activeTab().text()'), expected);
});
