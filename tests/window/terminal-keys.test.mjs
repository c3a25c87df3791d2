// Keys and clicks of a terminal in the real window: Ctrl with a letter,
// Ctrl+\ and Ctrl+[ go to the program in a focused terminal, not to the
// menu's shortcuts, which still act everywhere else; a middle click pastes
// the PRIMARY selection, never the clipboard, into a terminal and an editor.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Program, openLocalTerminal, screenPoint as harnessPoint, waitFor, xdo } from './harness.mjs';

let prog = null;
let owner = null;
after(async () => {
  if (owner) owner.stdin.end();
  if (prog) await prog.kill();
});

const screenPoint = (expr) => harnessPoint(prog, expr);

// Writes `text` to `name` in the home folder and opens it in an editor tab
// (window.__editor).
async function openEditor(name, text) {
  const file = path.join(prog.home, 'home', name);
  fs.writeFileSync(file, text);
  await prog.eval(`
    const P = window.__tarnelPage;
    window.__editor = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    return true;`);
}

async function openTerminal() {
  await openLocalTerminal(prog);
  // A plain shell with the line editing of the terminal itself: its
  // word erase is Ctrl+W, whichever shell the user has.
  await prog.eval(`window.__term.send('exec /bin/sh\\r'); return true;`);
  const [x, y] = await screenPoint('window.__term.content');
  xdo('mousemove', x, y);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__term.hasFocus()'));
}

const termLines = () => prog.eval('return window.__term.text().split("\\n").map((l) => l.trimEnd())');

test('Ctrl keys go to the program in a focused terminal; Ctrl+W still closes an editor tab', async () => {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
  await openTerminal();

  // Ctrl+W at an idle prompt erases a word; the tab stays.
  xdo('type', '--delay', 20, 'echo un deux trois');
  xdo('key', 'ctrl+w');
  xdo('type', '--delay', 20, 'qua""tre');
  xdo('key', 'Return');
  await waitFor(async () => (await termLines()).includes('un deux quatre'), 15000);
  assert.equal(await prog.eval('return window.__tarnelPage.workspaces.allTabs().includes(window.__term)'), true);

  // Ctrl+P, Ctrl+O, Ctrl+[ and Ctrl+\ reach a program reading its terminal raw.
  xdo('type', '--delay', 20, 'stty raw -echo; head -c 4 | od -An -tx1; stty sane; echo FI""N');
  xdo('key', 'Return');
  await waitFor(() => prog.eval(`
    return window.__TARNEL__.invoke('pty_busy', { id: window.__term.termId }).then((n) => n === 'head');`), 15000);
  for (const key of ['ctrl+p', 'ctrl+o', 'ctrl+bracketleft', 'ctrl+backslash']) xdo('key', key);
  const lines = await waitFor(async () => {
    const l = await termLines();
    return l.some((line) => line.trim() === 'FIN') ? l : null;
  }, 15000);
  assert.ok(lines.some((l) => l.trim() === '10 0f 1b 1c'), lines.join('\n'));
  assert.equal(await prog.eval('return window.__tarnelPage.workspaces.allTabs().includes(window.__term)'), true);

  // In an editor the same key is the menu's: Ctrl+W closes its tab.
  await openEditor('note.txt', 'une note\n');
  const [ex, ey] = await screenPoint('window.__editor.view.contentDOM');
  xdo('mousemove', ex, ey);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__editor.view.hasFocus'));
  xdo('key', 'ctrl+w');
  await waitFor(() => prog.eval('return !window.__tarnelPage.workspaces.allTabs().includes(window.__editor)'));
  assert.equal(await prog.eval('return window.__tarnelPage.workspaces.allTabs().includes(window.__term)'), true);
});

test('a middle click pastes the PRIMARY selection into a terminal and an editor, not the clipboard', async () => {
  assert.ok(prog, 'the window of the first test');
  owner = spawn(process.env.TARNEL_SELECTION_OWNER, ['primaire-42', 'presse-papiers-17'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    owner.on('exit', (code) => reject(new Error(`selection_owner ended (${code})`)));
    readline.createInterface({ input: owner.stdout }).on('line', (l) => { if (l === 'READY') resolve(); });
  });

  // The terminal: the paste lands at the prompt, between what was typed.
  await prog.eval('window.__term.takeFocus(); return true;');
  const [tx, ty] = await screenPoint('window.__term.content');
  xdo('mousemove', tx, ty);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__term.hasFocus()'));
  xdo('type', '--delay', 20, 'echo "[');
  // The engine may hand a click to the page before the keys typed just
  // before it: the click waits for them.
  await waitFor(async () => (await termLines()).some((l) => l.endsWith('echo "[')), 15000);
  xdo('click', 2);
  await waitFor(async () => (await termLines()).some((l) => l.endsWith('echo "[primaire-42')), 15000);
  xdo('type', '--delay', 20, ']"');
  xdo('key', 'Return');
  await waitFor(async () => (await termLines()).includes('[primaire-42]'), 15000);
  assert.ok(!(await termLines()).some((l) => l.includes('presse-papiers')));

  // An editor: the text goes in where the middle click was, not at the
  // cursor.
  await openEditor('milieu.txt', 'avant\n\napres\n');
  const line = (i) => screenPoint(`window.__editor.view.contentDOM.querySelectorAll(".cm-line")[${i}]`);
  const [ax, ay] = await line(0);
  xdo('mousemove', ax, ay);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__editor.view.hasFocus'));
  const [mx, my] = await line(1);
  xdo('mousemove', mx, my);
  xdo('click', 2);
  const doc = await waitFor(async () => {
    const text = await prog.eval('return window.__editor.view.state.doc.toString()');
    return text.includes('primaire-42') ? text : null;
  }, 15000);
  assert.ok(!doc.includes('presse-papiers'), doc);
  assert.deepEqual(doc.split('\n'), ['avant', 'primaire-42', 'apres', ''], doc);
});
