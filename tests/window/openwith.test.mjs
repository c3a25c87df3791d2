// "Ouvrir avec" through the desktop: the applications registered for the
// file's type (a stand-in application installed in the test's own data
// folder, the system's applications out of sight) are offered, and the one
// chosen, from the list or from the desktop's application chooser, opens
// the file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Program, freshHome, waitFor, xdo } from './harness.mjs';

test('"Ouvrir avec" lists the stand-in application for text and opens the file in it', { timeout: 120000 }, async (t) => {
  const share = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-share-'));
  t.after(() => fs.rmSync(share, { recursive: true, force: true }));
  fs.symlinkSync('/usr/share/mime', path.join(share, 'mime'));
  const home = freshHome();
  const h = path.join(home, 'home');
  const apps = path.join(h, '.local', 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const log = path.join(home, 'opened.log');
  const script = path.join(home, 'stand-in.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const entry = path.join(apps, 'tarnel-stand-in.desktop');
  fs.writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=Lecteur de test\nExec=${script} %f\nMimeType=text/plain;\n`);
  // The folder's index of types, as the desktop's tools write it.
  fs.writeFileSync(path.join(apps, 'mimeinfo.cache'), '[MIME Cache]\ntext/plain=tarnel-stand-in.desktop;\n');
  const file = path.join(h, 'note.txt');
  fs.writeFileSync(file, 'une note\n');
  const opened = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);

  const p = new Program({ home, env: { XDG_DATA_DIRS: share, LANGUAGE: 'fr', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 20000);

  const showMenu = () => p.eval(`
    const P = window.__tarnelPage;
    const item = document.createElement('button');
    item.textContent = 'Ouvrir avec';
    document.body.append(item);
    window.__sub?.remove();
    window.__sub = P.fileActions.openWithMenu(P.core.localBackend, { name: 'note.txt', path: ${JSON.stringify(file)} },
                                              item, () => {});
    return true;`);
  const entries = () => p.eval(`return [...window.__sub.querySelectorAll('button')].map((b) => [b.firstChild.textContent, b.title])`);
  await showMenu();
  const listed = await waitFor(async () => {
    const e = await entries();
    return e.some(([name]) => name === 'Autre…') ? e : null;
  });
  assert.deepEqual(listed, [['Lecteur de test', entry], ['Autre…', '']]);

  // Chosen from the list.
  await p.eval(`[...window.__sub.querySelectorAll('button')].find((b) => b.title).click(); return true;`);
  await waitFor(() => opened().length === 1, 15000);
  assert.deepEqual(opened(), [file]);
  await waitFor(() => p.eval(`return document.getElementById('st-msg').textContent === '« note.txt » ouvert dans Lecteur de test'`));

  // Chosen in the desktop's application chooser: the application offered
  // for the type is selected first; Enter takes it.
  await showMenu();
  await waitFor(async () => (await entries()).some(([name]) => name === 'Autre…'));
  await p.eval(`[...window.__sub.querySelectorAll('button')].find((b) => b.firstChild.textContent === 'Autre…').click(); return true;`);
  const [dialog] = await waitFor(async () => {
    const d = await p.request({ dialogs: true });
    return d.length ? d : null;
  }, 15000);
  // The key goes through the server's input as a user's would, once the
  // dialog is viewable and has the keyboard. Sent to the dialog's X window by
  // id, the key's release would name a window its press had already closed.
  await waitFor(() => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', String(dialog.xid)]).toString()), 15000);
  xdo('windowfocus', '--sync', dialog.xid);
  xdo('key', 'Return');
  await waitFor(() => opened().length === 2, 15000);
  assert.deepEqual(opened(), [file, file]);
  assert.deepEqual(await p.request({ dialogs: true }), []);
});
