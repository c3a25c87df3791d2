// Keys of other keyboard layouts in the real window, pressed by keycode in
// the active group (xkb_keys): dead keys and GTK's own Unicode entry reach a
// terminal's program once each, in order, as they reach an editor; with a
// Cyrillic group active, Ctrl keys keep their Latin meaning in a terminal
// and in the editor's own key bindings.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Program, clickIntoTerminal, openInEditor, openLocalTerminal, rawReader, waitFor } from './harness.mjs';

let prog = null;
after(async () => {
  if (prog) await prog.kill();
});

// Keycodes of a pc105 keyboard.
const K = {
  ctrl: 37, shift: 50, alt: 64, ret: 36, space: 65, a: 38, c: 54, d: 40, e: 26, f: 41, i: 31, u: 30, z: 52,
  q: 24, w: 25, one: 10, six: 15, zero: 19, apostrophe: 48, grave: 49, bracketleft: 34, backslash: 51,
};
const chord = (...codes) => codes.join('+');
const keys = (...args) => execFileSync(process.env.TARNEL_XKB_KEYS, args.map(String), { timeout: 60000 });
const layout = (...args) => execFileSync('setxkbmap', args, { timeout: 60000 });
// Ctrl+Shift+U 1f600, ended by a space: GTK's own entry of a character by
// its code, one outside the Basic Multilingual Plane.
const grinning = [chord(K.ctrl, K.shift, K.u), K.one, K.f, K.six, K.zero, K.zero, K.space];

// Each case: the layout, its keys (the first group active unless `group`),
// and the text a terminal's program and an editor get from them; `held`:
// keys with Ctrl or Alt for the terminal alone (the menu's shortcuts
// elsewhere), and the bytes its program gets from them.
const CASES = [
  { name: 'us intl, dead acute twice', layout: ['us', 'intl'],
    keys: [K.apostrophe, K.e, K.space, K.apostrophe, K.e], text: 'é é' },
  { name: 'us intl, dead acute then dead grave', layout: ['us', 'intl'],
    keys: [K.apostrophe, K.e, K.space, K.grave, K.a], text: 'é à' },
  { name: 'de, dead circumflex twice', layout: ['de'],
    keys: [K.grave, K.e, K.space, K.grave, K.e], text: 'ê ê' },
  { name: 'fr, dead circumflex and dead diaeresis', layout: ['fr'],
    keys: [K.bracketleft, K.e, chord(K.shift, K.bracketleft), K.i], text: 'êï' },
  { name: 'us, Ctrl+Shift+U 1f600 twice', layout: ['us'], keys: [...grinning, ...grinning], text: '😀😀' },
  { name: 'us,ru with the Russian group: letters typed, Ctrl+[, Ctrl+\\ and Alt+A', layout: ['us,ru'], group: 1,
    keys: [K.a], text: 'ф',
    held: [[chord(K.ctrl, K.bracketleft), chord(K.ctrl, K.backslash), chord(K.alt, K.a)], '\x1b\x1c\x1ba'] },
  // Hebrew gives ASCII punctuation on W and Q (' and /): Ctrl with them is
  // still the terminal's ^W and ^Q, not the menu's Close and Quit.
  { name: 'us,il with the Hebrew group: a letter typed, Ctrl+W and Ctrl+Q', layout: ['us,il'], group: 1,
    keys: [K.a], text: 'ש', held: [[chord(K.ctrl, K.w), chord(K.ctrl, K.q)], '\x17\x11'] },
];

function setLayout(c) {
  layout('-layout', c.layout[0], ...(c.layout[1] ? ['-variant', c.layout[1]] : ['-variant', '']));
  keys(`group:${c.group ?? 0}`);
}

async function start() {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
}

const busy = () => prog.eval(`return window.__TARNEL__.invoke('pty_busy', { id: window.__term.termId });`);

async function openEditor(name, text) {
  const file = path.join(prog.home, 'home', name);
  fs.writeFileSync(file, text);
  await openInEditor(prog, file);
  await prog.eval('window.__editor = window.__tarnelPage.workspaces.activeTab(); return true;');
}

const editorText = () => prog.eval('return window.__editor.view.state.doc.toString()');

test('compositions reach a terminal\'s program once each, in order, as they reach an editor', async () => {
  await start();
  await openLocalTerminal(prog);
  await clickIntoTerminal(prog);
  const readUntilReturn = await rawReader(prog);
  for (const c of CASES) {
    setLayout(c);
    // Return ends each case: what came before it is the case's.
    keys(...c.keys, ...(c.held?.[0] ?? []), K.ret);
    const bytes = await readUntilReturn(c.name);
    assert.equal(bytes.toString('utf8'), `${c.text}${c.held?.[1] ?? ''}\r`, c.name);
  }

  await openEditor('compose.txt', '');
  for (const c of CASES) {
    await prog.eval(`const v = window.__editor.view;
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: '' } }); return true;`);
    setLayout(c);
    keys(...c.keys, K.ret);
    const text = await waitFor(async () => {
      const t = await editorText();
      return t.includes('\n') ? t : null;
    }, 15000);
    assert.equal(text, `${c.text}\n`, c.name);
  }
});

test('with a Cyrillic group active, Ctrl keys keep their Latin meaning in a terminal and an editor', async () => {
  assert.ok(prog, 'the window of the first test');
  setLayout({ layout: ['us,ru'], group: 1 });
  await openLocalTerminal(prog);
  await clickIntoTerminal(prog);
  // Ctrl+C interrupts a program, Ctrl+D ends the input of another, both
  // started by the user's shell (a shell it would start in turn could lose
  // the lines it had read ahead).
  for (const [line, program, key] of [['sleep 300', 'sleep', K.c], ['cat', 'cat', K.d]]) {
    await prog.eval(`window.__term.send(${JSON.stringify(`${line}\r`)}); return true;`);
    await waitFor(async () => (await busy()) === program, 15000);
    keys('group:1', chord(K.ctrl, key));
    await waitFor(async () => !(await busy()), 15000);
  }

  // Ctrl+Z undoes what was typed, Ctrl+F opens the search.
  await openEditor('undo.txt', 'texte\n');
  keys('group:1', K.a, K.a);
  await waitFor(async () => {
    const t = await editorText();
    return t.includes('фф') && t.replace('фф', '') === 'texte\n';
  });
  keys('group:1', chord(K.ctrl, K.z));
  await waitFor(async () => (await editorText()) === 'texte\n');
  assert.equal(await prog.eval('return !!window.__editor.view.dom.querySelector(".cm-search")'), false);
  keys('group:1', chord(K.ctrl, K.f));
  await waitFor(() => prog.eval('return !!window.__editor.view.dom.querySelector(".cm-search")'));
});
