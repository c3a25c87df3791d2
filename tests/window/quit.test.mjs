// A quit request that the page does not answer in time (its web process
// stopped, as a page stuck on a long task would be): the window asks the user
// itself instead of ending. Waiting keeps the program and the page's own
// question when it answers; quitting anyway ends with 0. The close box, the
// menu's Ctrl+Q and SIGTERM all take that path.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, openInEditor, waitFor, webProcesses, xdo } from './harness.mjs';

const FRENCH = { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' };
const QUESTION = 'La fenêtre de Tarnel ne répond pas';
const WAIT = '_Attendre';
const QUIT = '_Quitter quand même';

// The program with one file typed into and not saved; its web process,
// which the test stops and starts again, goes on again when the test ends.
async function started(t) {
  const p = new Program({ env: FRENCH });
  t.after(async () => {
    for (const pid of webProcesses(p.proc.pid)) {
      try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
    }
    await p.kill();
  });
  const file = path.join(p.home, 'home', 'notes.txt');
  fs.writeFileSync(file, 'un\n');
  await openInEditor(p, file);
  assert.equal(await p.eval(`
    const tab = window.__tarnelPage.workspaces.activeTab();
    tab.view.dispatch({ changes: { from: 0, insert: 'deux ' } });
    return tab.dirty();`), true);
  const [web] = webProcesses(p.proc.pid);
  assert.ok(web, 'a web process');
  return { p, web };
}

// The program's dialogs on screen; fails at once should the program end.
function dialogs(p) {
  return Promise.race([
    p.request({ dialogs: true }),
    p.exited.then((e) => { throw new Error(`the program ended: ${JSON.stringify(e)}`); }),
  ]);
}

// The window's question, once it shows; the page had 4 s to answer.
async function question(p) {
  const [d] = await waitFor(async () => {
    const list = await dialogs(p);
    return list.length ? list : null;
  }, 30000);
  await waitFor(() => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', String(d.xid)]).toString()), 15000);
  return d;
}

// Clicks a button of the question as a user would.
function press(d, label) {
  const b = d.buttons.find((x) => x.label === label);
  assert.ok(b, `${label} in ${JSON.stringify(d.buttons)}`);
  const [x, y, w, h] = b.place;
  xdo('mousemove', x + Math.round(w / 2), y + Math.round(h / 2));
  xdo('click', 1);
}

function mainWindow() {
  return xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
}

test('a page silent past the wait: the window asks; waiting keeps the program and the page takes over when it answers', { timeout: 180000 }, async (t) => {
  const { p, web } = await started(t);
  process.kill(web, 'SIGSTOP');
  await p.close('main');
  const d = await question(p);
  assert.deepEqual([d.title, d.text, d.buttons.map((b) => b.label)], ['Tarnel', QUESTION, [WAIT, QUIT]]);
  assert.match(d.detail, /modifications non enregistrées/);
  // A second press of the close box while it shows asks nothing more.
  await p.close('main');
  assert.equal((await dialogs(p)).length, 1);

  press(d, WAIT);
  await waitFor(async () => (await dialogs(p)).length === 0, 15000);
  assert.equal(p.proc.exitCode, null);
  assert.deepEqual(await p.windows(), ['main']);

  // Ctrl+Q on a page still silent past its wait: the question again, at once.
  const win = mainWindow();
  xdo('mousemove', '--window', win, 700, 450);
  xdo('key', '--clearmodifiers', 'ctrl+q');
  await question(p);
  // The page answers: the question goes, and the page asks its own, about
  // the file not saved.
  process.kill(web, 'SIGCONT');
  await waitFor(async () => (await dialogs(p)).length === 0, 30000);
  const asked = await waitFor(() => p.eval(`return document.querySelector('.overlay')?.textContent ?? null`), 15000);
  assert.match(asked, /^Quitter Tarnel \? 1 fichier non enregistré\./);
  assert.equal(p.proc.exitCode, null);
});

test('SIGTERM on a page silent past the wait: the window asks; quitting anyway ends with 0', { timeout: 120000 }, async (t) => {
  const { p, web } = await started(t);
  process.kill(web, 'SIGSTOP');
  p.proc.kill('SIGTERM');
  const d = await question(p);
  assert.equal(d.text, QUESTION);
  press(d, QUIT);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});
