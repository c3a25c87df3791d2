// Menu shortcuts and typing in the real window under the input methods GTK
// programs meet on a desktop: ibus through its GTK module (as GNOME runs it),
// ibus as an XIM server, and GTK's own composition; an m17n engine's
// compositions typed into a terminal. Keys go through XTest
// (xdotool, or xkb_keys by keycode).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, clickIntoTerminal, openInEditor, openLocalTerminal, rawReader, waitFor, xdo } from './harness.mjs';
import { InputMethod } from './input-method.mjs';

const typed = (s) => [...s].map((c) => ({ ' ': 'space', "'": 'apostrophe' }[c] ?? c));

// The keys typed in a burst go through a keyboard layout engine: m17n's
// compositions hand ibus's GTK module the keys they pass on only after the
// text they commit with them, and an XIM client gets them back from ibus in
// the same disorder ("cafe au" arrives as "cfea u"), in a bare GTK window too.
const setups = [
  // GTK's own input method: the shortcuts' behaviour the others must match.
  { name: 'GTK composition', env: { GTK_IM_MODULE: 'simple' } },
  { name: 'ibus GTK module', im: { engine: 'xkb:us::eng' } },
  { name: 'ibus XIM', im: { engine: 'xkb:us::eng', xim: true } },
];
const burst = 'cafe au lait ';

for (const setup of setups) {
  test(`${setup.name}: menu shortcuts act from the editor and the tree, after the keys typed before them`, { timeout: 400000 }, async (t) => {
    let im = null;
    if (setup.im) {
      im = new InputMethod(setup.im);
      t.after(() => im.stop());
      await im.start();
    }
    const p = new Program({ env: im ? im.programEnv() : setup.env });
    t.after(() => p.kill());
    const file = path.join(p.home, 'home', 'notes.txt');
    fs.writeFileSync(file, '');
    await openInEditor(p, file);
    const text = () => p.eval('return window.__tarnelPage.workspaces.activeTab().text()');

    // Typed in one burst, Ctrl+S right behind: each save holds all the text
    // typed before it, each character once.
    let expected = '';
    for (let round = 0; round < 2; round++) {
      const before = fs.readFileSync(file, 'utf8');
      expected += burst;
      xdo('key', '--delay', 0, ...typed(burst), 'ctrl+s');
      // However late the save comes on a busy machine, its text is checked
      // at once.
      await waitFor(() => fs.readFileSync(file, 'utf8') !== before, 120000)
        .catch(async () => assert.fail(`round ${round}: Ctrl+S saved nothing in 120 s (editor: ${JSON.stringify(await text())})`));
      assert.equal(fs.readFileSync(file, 'utf8'), expected, `round ${round}`);
    }

    const tree = 'window.__tarnelPage.workspaces.state.current.localTree';
    const focus = {
      editor: 'window.__tarnelPage.workspaces.activeTab().view.focus()',
      tree: `${tree}.el.focus()`,
    };
    const panel = 'window.__tarnelPage.workspaces.state.current.panel';
    const cases = [
      // [where the keyboard is, keys, page state before, what shows the action ran]
      ['editor', 'ctrl+shift+f', 'showPanel("local", false)', `${panel} === "search"`],
      ['editor', 'ctrl+1', 'showPanel("search", false)', `${panel} === "local"`],
      ['editor', 'ctrl+n', 'showPanel("local", false)', `${tree}.pending?.kind === "file"`],
      ['tree', 'ctrl+shift+f', 'showPanel("local", false)', `${panel} === "search"`],
      ['tree', 'ctrl+n', 'showPanel("local", false)', `${tree}.pending?.kind === "file"`],
    ];
    for (const [where, keys, before, done] of cases) {
      await p.eval(`
        const tree = ${tree};
        tree.pending = null;
        tree.render();
        window.__tarnelPage.workspaces.${before};
        ${focus[where]};
        return true;`);
      await waitFor(() => p.eval(`return ${where === 'tree' ? `document.activeElement === ${tree}.el` : 'window.__tarnelPage.workspaces.activeTab().view.hasFocus'}`));
      xdo('key', keys);
      await waitFor(() => p.eval(`return ${done}`), 60000)
        .catch(() => assert.fail(`${keys} with the ${where} focused did nothing`));
    }

    // Ctrl+S with the tree focused saves the editor's text.
    await p.eval(`${tree}.pending = null; ${tree}.render(); window.__tarnelPage.workspaces.showPanel("local", false); ${focus.editor}; return true;`);
    expected += burst;
    xdo('key', '--delay', 0, ...typed(burst));
    await waitFor(async () => (await text()) === expected, 15000)
      .catch(async () => assert.fail(`typed ${JSON.stringify(burst)}: editor holds ${JSON.stringify(await text())}`));
    await p.eval(`${focus.tree}; return true;`);
    await waitFor(() => p.eval(`return document.activeElement === ${tree}.el`));
    xdo('key', 'ctrl+s');
    await waitFor(() => fs.readFileSync(file, 'utf8') === expected, 60000)
      .catch(() => assert.fail(`Ctrl+S with the tree focused: file holds ${JSON.stringify(fs.readFileSync(file, 'utf8'))}`));
    // Each shortcut's action ran when its marker key came back from the page,
    // none for want of it.
    const markers = await p.request({ markers: true });
    assert.deepEqual(markers, { sent: markers.sent, back: markers.sent, givenUp: 0 });
    assert.equal(markers.sent, 8, 'one marker for each shortcut pressed');

    if (im) {
      // All this went through the input method: m17n composes "e'" into "é"
      // and commits it when the next composition starts (whose "e" an XIM
      // client shows in the text as it is composed).
      await im.choose('m17n:t:latn-post');
      await p.eval(`${focus.editor}; return true;`);
      xdo('key', '--delay', 100, 'e', 'apostrophe', 'e');
      await waitFor(async () => (await text()).startsWith(`${expected}é`), 15000)
        .catch(async () => assert.fail(`no composition through ${setup.name}: ${JSON.stringify(await text())}`));
    }
  });
}

// Keycodes of a pc105 keyboard with the us layout, for xkb_keys (which waits
// 40 ms after each key, as a person types: a composing engine can reorder
// keys sent with no gap, in a bare GTK window too).
const K = {
  ctrl: 37, shift: 50, ret: 36, backspace: 22, space: 65, apostrophe: 48, six: 15,
  a: 38, b: 56, c: 54, e: 26, f: 41, i: 31, n: 57, o: 32, v: 55,
};
const shifted = (code) => `${K.shift}+${code}`;
const codes = (s) => [...s].map((c) => ({ ' ': K.space, "'": K.apostrophe, '"': shifted(K.apostrophe), '^': shifted(K.six) }[c] ?? K[c]));

// m17n's latn-post composes a letter with the mark typed after it, and keeps
// the letter open until the next key shows whether a mark follows: each case's
// keys, then Return, and the bytes a terminal's program reads from them.
const M17N_CASES = [
  { name: 'words with marks, the last still open at Return', keys: codes(`cafe' na"ive a^`), bytes: 'café näive â\r' },
  { name: 'a composed letter open at Return', keys: codes("e'"), bytes: 'é\r' },
  { name: 'Ctrl+C with a composed letter open', keys: [...codes('o^'), `${K.ctrl}+${K.c}`], bytes: 'ô\x03\r' },
  // The engine commits the open letter and lets Backspace through: the
  // program deletes the letter it read.
  { name: 'Backspace with a letter open', keys: [...codes('ab'), K.backspace], bytes: 'ab\x7f\r' },
  { name: 'a plain letter open at Return', keys: codes('a'), bytes: 'a\r' },
];

test('ibus m17n latn-post: each composed character reaches a terminal\'s program once, in order, and Return after it', { timeout: 400000 }, async (t) => {
  const im = new InputMethod({ engine: 'm17n:t:latn-post' });
  t.after(() => im.stop());
  await im.start();
  const p = new Program({ env: im.programEnv() });
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));
  await openLocalTerminal(p);
  await clickIntoTerminal(p);
  const readUntilReturn = await rawReader(p);
  // Return ends each case: what came before it is the case's; text sent
  // again after it would show in the next case.
  const read = [];
  for (const c of M17N_CASES) {
    execFileSync(process.env.TARNEL_XKB_KEYS, [...c.keys, K.ret].map(String), { timeout: 60000 });
    read.push([c.name, (await readUntilReturn(c.name)).toString('utf8')]);
  }
  assert.deepEqual(read, M17N_CASES.map((c) => [c.name, c.bytes]));
});
