// The program's language beyond the page: GTK's own dialogs (the About box,
// the application chooser) speak the language the page chose, from the next
// start on, even when the desktop speaks another; programs the core starts
// keep the user's own LANGUAGE.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, freshHome, waitFor } from './harness.mjs';

const ENGLISH_DESKTOP = { LANGUAGE: 'en_GB:en', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' };

async function start(home, env = {}) {
  const p = new Program({ home, env: { ...ENGLISH_DESKTOP, ...env } });
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 20000);
  return p;
}

// The translation table whose import the window's index.html starts before
// the page's modules run: the language the page goes on to choose.
const TABLE_STARTED = `const html = await (await fetch('index.html')).text();
  return /<head>\\s*<script>import\\("\\.\\/assets\\/i18n-([a-z]+)\\.js"\\)/.exec(html)?.[1] ?? null;`;

// The titles of GTK's dialogs on screen once `open` has shown one.
async function dialogTitle(p, open) {
  await open();
  const [dialog] = await waitFor(async () => {
    const d = await p.request({ dialogs: true });
    return d.length ? d : null;
  }, 15000);
  return dialog.title;
}

test("GTK's dialogs speak the chosen language from the next start, programs started keep the user's", async (t) => {
  const home = freshHome();
  const h = path.join(home, 'home');
  fs.mkdirSync(h, { recursive: true });
  const file = path.join(h, 'note.txt');
  fs.writeFileSync(file, 'une note\n');
  // A shell that adds a line of the LANGUAGE it was given and the folder it
  // started in, then ends: one line per start, so that a second start of a
  // terminal's shell shows too.
  const seen = path.join(h, 'language-seen');
  const shell = path.join(h, 'shell.sh');
  fs.writeFileSync(shell, `#!/bin/sh\nprintf '%s\\t%s\\n' "\${LANGUAGE-unset}" "$(pwd -P)" >> '${seen}'\n`,
    { mode: 0o755 });
  // The complete lines written so far, as [LANGUAGE, folder].
  const starts = () => (fs.existsSync(seen) ? fs.readFileSync(seen, 'utf8') : '')
    .split('\n').slice(0, -1).map((line) => line.split('\t'));
  // The folder the terminal opened below starts in: not the start-up
  // terminal's.
  const folder = path.join(h, 'terminal-here');
  fs.mkdirSync(folder);

  const first = await start(home);
  t.after(() => first.kill());
  assert.equal(await first.eval('return document.documentElement.lang'), 'en');
  assert.equal(await first.eval(TABLE_STARTED), 'en');
  assert.equal(await dialogTitle(first, () => first.request({ about: true })), 'About Tarnel');
  // The user picks Italian in the menu: the page keeps it and tells the core.
  // (The second call returns once the core has taken the first.)
  await first.eval(`window.__tarnelPage.shell.onLanguage('it');
    await window.__TARNEL__.invoke('set_language', { lang: 'it' }); return true;`);
  await first.kill();

  const p = await start(home, { SHELL: shell });
  t.after(() => p.kill());
  assert.equal(await p.eval('return document.documentElement.lang'), 'it');
  assert.equal(await p.eval(TABLE_STARTED), 'it');
  assert.equal(await dialogTitle(p, () => p.request({ about: true })), 'Informazioni su Tarnel');
  await p.request({ closeDialogs: true });
  await waitFor(async () => (await p.request({ dialogs: true })).length === 0);
  const chooser = await dialogTitle(p, () => p.eval(
    `window.__TARNEL__.invoke('shell:app_chooser', { path: ${JSON.stringify(file)} }); return true;`));
  assert.equal(chooser, 'Selezione applicazione');
  await p.request({ closeDialogs: true });

  // A local terminal's shell gets the desktop's LANGUAGE, not the program's:
  // the start-up terminal's (in the home folder) and one opened from the
  // menu, each started once.
  await p.eval(`
    const { open, workspaces } = window.__tarnelPage;
    await open.runAction('local', workspaces.state.current.layout.active, undefined, ${JSON.stringify(folder)});
    return true;`);
  const expected = [fs.realpathSync(h), fs.realpathSync(folder)].map((f) => [ENGLISH_DESKTOP.LANGUAGE, f]);
  const lines = await waitFor(() => {
    const got = starts();
    return expected.every(([, f]) => got.some(([, g]) => g === f)) ? got : null;
  }, 15000);
  assert.deepEqual(lines.sort(), expected.sort());
});
