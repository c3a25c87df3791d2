// Where the keyboard is once the focused terminal goes away without a click:
// while a terminal holds it, the window hands Ctrl with a letter to the
// program there; once it is gone (its workspace or tab closed, its program
// ended, another tab shown in its place), Ctrl+T is the menu's again at once,
// and what is typed reaches no tab out of sight. While it is still there,
// the window's own focus leaving and coming back changes nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Program, openLocalTerminal, screenPoint, sourceDir, waitFor, xdo } from './harness.mjs';

let prog = null;
let other = null;
after(async () => {
  if (other) other.kill();
  if (prog) await prog.kill();
});

const workspaceCount = () => prog.eval('return window.__tarnelPage.workspaces.state.workspaces.length');
const hasTab = (expr) => prog.eval(`return window.__tarnelPage.workspaces.allTabs().includes(${expr})`);

// A terminal tab in the current workspace's active group (window.__term),
// given the keyboard by a click.
async function focusedTerminal() {
  await openLocalTerminal(prog);
  const [x, y] = await screenPoint(prog, 'window.__term.content');
  xdo('mousemove', x, y);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__term.hasFocus()'));
}

// An image opened from the home folder in the active group: a tab that
// takes no keyboard focus.
async function openImage() {
  const file = path.join(prog.home, 'home', 'image.png');
  if (!fs.existsSync(file)) fs.copyFileSync(path.join(sourceDir, 'assets/icon.png'), file);
  await prog.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    return true;`);
}

test('start', async () => {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
});

// How the focused terminal goes away: `before` readies the workspace before
// the terminal is opened and focused, `gone` makes it go.
const ways = [
  {
    name: 'Ctrl+Shift+W closes its workspace',
    // Another workspace stays, whose tabs take no focus when it is shown.
    before: async () => {
      await prog.eval(`const W = window.__tarnelPage.workspaces;
        await W.newWorkspace('autre', W.state.defaultFolder, false);
        return true;`);
    },
    gone: async () => {
      xdo('key', 'ctrl+shift+w');
      await waitFor(() => hasTab('window.__term').then((t) => !t), 15000);
    },
  },
  {
    name: 'the page closes its tab, an image shown in its place',
    before: openImage,
    gone: async () => {
      await prog.eval('await window.__term.host.close(window.__term); return true;');
      assert.equal(await hasTab('window.__term'), false);
    },
  },
  {
    name: 'its shell exits (the tab stays, ended)',
    gone: async () => {
      xdo('type', '--delay', 20, 'exit');
      xdo('key', 'Return');
      await waitFor(() => prog.eval('return window.__term.header.classList.contains("ended")'), 15000);
      assert.equal(await prog.eval('return window.__term.hasFocus()'), true);
    },
  },
  {
    name: 'an image opened in its place',
    gone: openImage,
  },
];

for (const way of ways) {
  test(`Ctrl+T opens a workspace at once after the focused terminal goes: ${way.name}`, async () => {
    assert.ok(prog, 'the window of the first test');
    if (way.before) await way.before();
    await focusedTerminal();
    await way.gone();
    const count = await workspaceCount();
    xdo('key', 'ctrl+t');
    await waitFor(async () => (await workspaceCount()) === count + 1);
  });
}

// A tab whose place another takes loses the keyboard with its focus: what is
// typed then reaches no hidden terminal or editor. Ctrl+T typed after it
// acts once the page has had the keys before it.
const hiddenTabs = [
  {
    name: 'a terminal',
    open: async () => {
      await focusedTerminal();
      await prog.eval(`window.__term.send('exec /bin/sh\\r'); return true;`);
    },
    // What it got: a command sent by the page after the keys, which would
    // follow them on the shell's line.
    got: async () => {
      await prog.eval(`window.__term.send('echo fin\\r'); return true;`);
      const text = () => prog.eval('return window.__term.text()');
      await waitFor(async () => /echo fin\s*\n/.test(await text()), 15000);
      return text();
    },
  },
  {
    name: 'an editor',
    open: async () => {
      const file = path.join(prog.home, 'home', 'note.txt');
      fs.writeFileSync(file, 'une note\n');
      await prog.eval(`
        const P = window.__tarnelPage;
        window.__editor = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
        return true;`);
      const [x, y] = await screenPoint(prog, 'window.__editor.view.contentDOM');
      xdo('mousemove', x, y);
      xdo('click', 1);
      await waitFor(() => prog.eval('return window.__editor.view.hasFocus'));
    },
    got: () => prog.eval('return window.__editor.view.state.doc.toString()'),
  },
];

for (const tab of hiddenTabs) {
  test(`keys typed after an image is shown in place of ${tab.name} do not reach it`, async () => {
    assert.ok(prog, 'the window of the first test');
    await tab.open();
    await openImage();
    xdo('type', '--delay', 20, 'zq');
    const count = await workspaceCount();
    xdo('key', 'ctrl+t');
    await waitFor(async () => (await workspaceCount()) === count + 1);
    const got = await tab.got();
    assert.ok(!got.includes('zq'), got);
  });
}

test('the terminal keeps its Ctrl keys after the window loses the focus and gets it back', async () => {
  assert.ok(prog, 'the window of the first test');
  await focusedTerminal();
  // A plain shell with the line editing of the terminal itself: its word
  // erase is Ctrl+W, whichever shell the user has.
  await prog.eval(`window.__term.send('exec /bin/sh\\r'); return true;`);
  other = spawn(process.env.TARNEL_DROP_TARGET, ['1300', '900'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    other.on('exit', (code) => reject(new Error(`drop_target ended (${code})`)));
    readline.createInterface({ input: other.stdout }).on('line', (l) => { if (l === 'READY') resolve(); });
  });
  const [elsewhere] = xdo('search', '--name', '^tarnel-drop-target$').trim().split('\n');
  const [mine] = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n');
  xdo('windowfocus', '--sync', elsewhere);
  await waitFor(() => prog.eval('return !document.hasFocus()'));
  xdo('windowfocus', '--sync', mine);
  await waitFor(() => prog.eval('return document.hasFocus()'));

  xdo('type', '--delay', 20, 'echo un deux trois');
  xdo('key', 'ctrl+w');
  xdo('type', '--delay', 20, 'qua""tre');
  xdo('key', 'Return');
  const lines = () => prog.eval('return window.__term.text().split("\\n").map((l) => l.trimEnd())');
  await waitFor(async () => (await lines()).includes('un deux quatre'), 15000);
  assert.equal(await hasTab('window.__term'), true);
});
